#pragma once
// Payload values as SDK parameters and back: a stored TOML value read as T by T's declaration, and a value of T
// made a TOML value (u8, u16 and u32 as integers, f32 as a float without the sign of a NaN, every other type by
// its declaration). Both go through the generic JSON value of the schema codecs.
//
//   auto v = param_value_to<std::uint8_t>(ParamValue("abc"));   // error: the reader's text
//   auto p = to_param_value(core::schemas::MitParam{2, 0.05f});  // a table { kd = 0.05, kp = 2.0 }

#include <cmath>
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/sdk/params/value.hpp"

namespace zarn::sdk {

// A TOML value as a JSON value (date-times become their TOML text); the JSON value as a TOML value, or the
// reason it has none (a null).
core::json::Value param_to_json(const ParamValue& v);
std::expected<ParamValue, std::string> json_to_param(const core::json::Value& v);

template <class T>
std::expected<T, std::string> param_value_to(const ParamValue& v) {
  auto out = core::schemas::from_json_value<T>(param_to_json(v));
  if (!out) return std::unexpected(out.error().message);
  return std::move(*out);
}

template <class T>
std::expected<ParamValue, std::string> to_param_value(const T& value) {
  if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                std::is_same_v<T, std::uint32_t>) {
    return ParamValue(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<T, float>) {
    const double wide = value;
    return ParamValue(std::isnan(wide) ? std::fabs(wide) : wide);
  } else {
    return json_to_param(core::schemas::to_json_value(value));
  }
}

}  // namespace zarn::sdk
