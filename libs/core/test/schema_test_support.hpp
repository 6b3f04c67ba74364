#pragma once
// Small helpers of the schema family tests: a value's wire bytes and the error texts of both JSON
// readers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/codec.hpp"

namespace zarn::core::schemas::test_support {

using Bytes = std::vector<std::uint8_t>;

template <class T>
Bytes postcard(const T& v) {
  Bytes out;
  serialize_postcard(v, out);
  return out;
}

// The JSON text reader's error for `text` as type T ("(ok)" when it reads).
template <class T>
std::string text_error(std::string_view text) {
  auto v = from_json_text<T>(text);
  return v ? "(ok)" : v.error().to_string();
}

// The JSON value reader's error for the value `text` parses to ("(ok)" when it reads).
template <class T>
std::string value_error(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return "(parse) " + parsed.error().to_string();
  auto v = from_json_value<T>(*parsed);
  return v ? "(ok)" : v.error().to_string();
}

// `n` comma-separated copies of `element`, in brackets.
inline std::string json_array(std::string_view element, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    out += element;
  }
  return out + "]";
}

}  // namespace zarn::core::schemas::test_support
