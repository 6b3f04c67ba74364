#pragma once
// A strict JSON reader that keeps where every value and key stands in the text, so that typed
// readers on top of it can name the offending key with its line and column. Repeated keys in one
// object are refused here. Numbers are read as 64-bit floats.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::gauge::json {

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

  Kind kind = Kind::Null;
  std::size_t offset = 0;  // byte offset of the value's first character
  bool boolean = false;
  double number = 0.0;
  std::string string;
  std::vector<Value> items;
  std::vector<Member> members;

  // The member of that key, or null.
  [[nodiscard]] const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  std::size_t offset = 0;  // of the key's opening quote
  Value value;
};

// "null", "a boolean", "a number", ...: how errors name a value's kind.
std::string_view kind_name(Value::Kind kind);

// " at line L column C" for a byte offset (both counted from 1, columns in bytes).
std::string location(std::string_view text, std::size_t offset);

// The error text names what went wrong and where.
std::expected<Value, std::string> parse(std::string_view text);

}  // namespace zarn::gauge::json
