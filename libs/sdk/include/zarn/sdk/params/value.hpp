#pragma once
// SDK parameter values: the value kinds of a TOML document, held without any TOML library in the interface.
// Tables keep their keys in ascending byte order. Dotted keys ("calibration.hand_model_path") name a value inside
// nested tables: every '.' separates two parts, and empty parts are parts like any other.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

struct ParamDate {
  std::uint16_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  friend bool operator==(const ParamDate&, const ParamDate&) = default;
};

struct ParamTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const ParamTime&, const ParamTime&) = default;
};

// Covers TOML's four forms: offset date-time (all three parts), local date-time (no offset), local date, local time.
struct ParamDateTime {
  std::optional<ParamDate> date;
  std::optional<ParamTime> time;
  std::optional<std::int16_t> offset_minutes;
  friend bool operator==(const ParamDateTime&, const ParamDateTime&) = default;
};

class ParamValue;
using ParamArray = std::vector<ParamValue>;
using ParamTable = std::map<std::string, ParamValue, std::less<>>;

class ParamValue {
 public:
  using Storage = std::variant<std::string, std::int64_t, double, bool, ParamDateTime, ParamArray, ParamTable>;

  ParamValue() : v_(ParamTable{}) {}
  ParamValue(std::string s) : v_(std::move(s)) {}         // NOLINT: values read like literals
  ParamValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  ParamValue(const char* s) : v_(std::string(s)) {}       // NOLINT
  ParamValue(double d) : v_(d) {}                         // NOLINT
  ParamValue(bool b) : v_(b) {}                           // NOLINT
  ParamValue(ParamDateTime t) : v_(t) {}                  // NOLINT
  ParamValue(ParamArray a) : v_(std::move(a)) {}          // NOLINT
  ParamValue(ParamTable t) : v_(std::move(t)) {}          // NOLINT
  // Integers that fit a TOML integer (64-bit signed); a u64 would not always.
  template <std::integral I>
    requires(!std::same_as<I, bool> && (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t)))
  ParamValue(I i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }
  const Storage& storage() const { return v_; }

  bool is_table() const { return get_if<ParamTable>() != nullptr; }
  // An integer or a float, as a double; nothing for every other kind.
  std::optional<double> as_number() const;

  // Structural equality; a NaN equals a NaN, so a table holding one still compares equal to its own copy.
  friend bool operator==(const ParamValue& a, const ParamValue& b);

 private:
  Storage v_;
};

// A copy of the value at the dotted key; nothing when a part is missing or a part before the last is not a table.
std::optional<ParamValue> param_table_get_path(const ParamTable& table, std::string_view key);

// Stores the value at the dotted key, creating missing tables on the way and replacing any value at the last part.
// A part before the last that holds a value other than a table refuses the write (InvalidData, "path conflict:
// expected table but found value") and leaves the table as it was.
std::expected<void, SdkError> param_table_set_path(ParamTable& table, std::string_view key, ParamValue value);

// Removes the value at the dotted key and hands it back; tables that become empty stay.
std::optional<ParamValue> param_table_remove_path(ParamTable& table, std::string_view key);

// Removes every nested table that is empty once its own nested tables are pruned (depth first; tables inside arrays
// are values of the array and stay). The root stays.
void prune_empty_tables(ParamTable& table);

// The value in TOML's inline form (`[1, 2.5, "x"]`, `{ a = 1 }`): for messages and test output.
std::string to_inline_toml(const ParamValue& value);

}  // namespace zarn::sdk
