#pragma once
// How a report record declares its JSON form, once: a static `fields()` listing, in key order, each key with
// its member and its rule. The JSON writer (report/json_writer.hpp) walks that list; nothing else repeats the keys.
//
//   struct PingRow {
//     std::string sn;
//     std::optional<std::string> error;
//     static constexpr auto fields() {
//       using enum Rule;
//       return core::FieldList{field("sn", &PingRow::sn), field("error", &PingRow::error, NullWhenAbsent)};
//     }
//   };

#include <cstdint>
#include <string_view>

#include "zarn/core/field_list.hpp"

namespace zarn::cli::report {

enum class Rule : std::uint8_t {
  Always,          // the key is always written
  OmitWhenAbsent,  // an empty std::optional leaves the key out
  NullWhenAbsent,  // an empty std::optional writes null
  OmitWhenEmpty,   // an empty list or text leaves the key out
  DefaultWhenMissing,  // always written; a reader takes the member's default when the key is missing
};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Rule rule;
};

// A key whose value is the same in every record of the type (the calibration events' header words).
template <class V>
struct Constant {
  std::string_view key;
  V value;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Rule rule = Rule::Always) {
  return {key, member, rule};
}
constexpr Constant<std::string_view> constant(std::string_view key, std::string_view value) { return {key, value}; }
constexpr Constant<std::uint8_t> constant(std::string_view key, std::uint8_t value) { return {key, value}; }

}  // namespace zarn::cli::report
