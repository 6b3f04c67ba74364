#pragma once
// What the INFO line of a typed GET or SET shows of its value: the compact JSON (cut at 512 characters) for a
// fixed list of configuration-like paths, only its length for two bulky ones, nothing for every other path. The
// value is serialised only when the line would print it.
//
//   format_param_log("tactile.device_info", info);   // "{\"sn\":...}"
//   format_param_log("hand_model_content", urdf);    // "(41234 chars)"
//   format_param_log("joint_states", frame);         // none

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/schemas/codec.hpp"

namespace zarn::sdk {

enum class ParamLogClass : std::uint8_t { Value = 0, LengthOnly = 1, None = 2 };

// '.' counts as '/'; a path is in a list when it equals an entry or ends with '/' and the entry.
ParamLogClass classify_param_log_path(std::string_view path);

namespace detail {
// Whether the parameter log's own target prints at INFO.
bool param_log_enabled();
// The text of a class from the value's compact JSON.
std::string param_log_text(ParamLogClass c, const std::string& json);
}  // namespace detail

template <class T>
std::optional<std::string> format_param_log(std::string_view path, const T& value) {
  if (!detail::param_log_enabled()) return std::nullopt;
  const ParamLogClass c = classify_param_log_path(path);
  if (c == ParamLogClass::None) return std::nullopt;
  return detail::param_log_text(c, core::schemas::serialize_json(value));
}

// The raw bytes of a SET, shown as a byte list.
std::optional<std::string> format_param_log(std::string_view path, std::span<const std::uint8_t> bytes);

}  // namespace zarn::sdk
