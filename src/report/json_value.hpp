#pragma once
// A JSON value carried through a report unchanged (a decoded resource, a check's measurements, release
// notes). It holds the value behind a pointer so that record headers need only nlohmann's forward header.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zarn::cli::report {

class JsonValue {
 public:
  JsonValue();  // null
  // A sorted nlohmann::json converts with nlohmann::ordered_json(value), keeping its (sorted) key order.
  JsonValue(const nlohmann::ordered_json& value);

  const nlohmann::ordered_json& get() const { return *value_; }
  // Compact JSON text; none when the value holds text that is not UTF-8.
  std::optional<std::string> compact() const;
  // The string found by following object keys; none when a key is missing or the value is not a string.
  std::optional<std::string> string_at(std::initializer_list<std::string_view> keys) const;

 private:
  std::shared_ptr<const nlohmann::ordered_json> value_;  // immutable, so copies share it
};

}  // namespace zarn::cli::report
