#pragma once
// A generic JSON value. A number keeps its decimal text until a reader converts it for the field
// that receives it; an object keeps each key once, in ascending byte order of the keys.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zarn/core/json/error.hpp"

namespace zarn::core::json {

class Value;
class TextWriter;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

struct Number {
  std::string text;  // the exact JSON digits, e.g. "100", "-3", "0.25", "1e3"

  friend bool operator==(const Number&, const Number&) = default;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t);
  // Out of line, with the copy and move members: each instantiates the variant's overload sets, which would
  // cost every unit that includes this header.
  Value(bool b);
  Value(Number n);
  Value(std::string s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value number(std::string text) { return Value(Number{std::move(text)}); }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_number() const { return std::holds_alternative<Number>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  // Accessors for the held kind (check it first).
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

struct ParseOptions {
  // Outside input (a service's response) refuses a key given twice in one object, with "duplicate field `<k>`"
  // at the position after the key; otherwise the last value wins.
  bool unique_keys = false;
};

// The member reached by following object keys from `v`; none when a key is missing or a value on the way
// is no object.
const Value* find_path(const Value& v, std::initializer_list<std::string_view> keys);

// Parses one JSON document (nesting at most 127 containers deep).
std::expected<Value, JsonError> parse(std::string_view text, ParseOptions options = {});

// Writes a value as JSON text: compact, or indented by two spaces. Numbers are written as their text.
std::string dump(const Value& v, bool pretty = false);
// The same, into a writer that may stand inside a larger document.
void write_value(TextWriter& w, const Value& v);

}  // namespace zarn::core::json
