#pragma once
// JSON text to a value, noting every key that repeats within one object (the value keeps the
// last one). Callers decide where a repeat is an error.

#include <expected>
#include <zarn/nlohmann_json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::tactile_calibrator::detail {

struct DuplicateKey {
  std::vector<std::string> object_path;  // keys leading to the object; "[]" stands for an array element
  std::string key;
};

struct JsonDocument {
  nlohmann::json value;
  std::vector<DuplicateKey> duplicates;
};

// Strict JSON: one value, only white space after it. Errors carry the reader's line and column.
std::expected<JsonDocument, std::string> parse_json(std::string_view text);

// "[json.exception.x.y] text" -> "text".
std::string json_error_text(const std::exception& e);

}  // namespace zarn::tactile_calibrator::detail
