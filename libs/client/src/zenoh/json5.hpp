#pragma once
// The small part of JSON5 that configuration values use: objects with bare or quoted keys, lists,
// single- or double-quoted strings, integers, booleans and null; trailing commas and comments allowed.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::client::zenoh::json5 {

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Integer, String, List, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string string;
  std::vector<Value> list;
  std::map<std::string, Value, std::less<>> object;
};

// The value, or a message naming what is wrong and where ("... at line L, column C").
std::expected<Value, std::string> parse(std::string_view text);
// The value as JSON text, which parse reads back as the same value.
std::string to_text(const Value& v);

}  // namespace zarn::client::zenoh::json5
