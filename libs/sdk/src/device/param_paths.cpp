/*
 * Translates parameter paths into resource names and answers two small lookup tables, one for
 * deprecated parameters and one for native-rate resources. The tables use different spellings:
 * deprecated paths are matched in dotted form, native-rate names in slash form.
 */
#include "zarn/sdk/device/param_paths.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "zarn/runtime/log.hpp"

namespace zarn::sdk {
namespace {

using Row = std::pair<std::string_view, std::string_view>;
constexpr std::array<Row, 1> kDeprecated = {Row{"calibration.tip_offsets", "calibration.hand_model_path"}};
constexpr std::array<Row, 1> kNativeRate = {Row{"rate/imu_native", "imu"}};

// Matches the whole key exactly. The returned view points into a string literal, so it stays valid
// after the call.
std::optional<std::string_view> second_of(std::span<const Row> rows, std::string_view key) {
  auto it = std::ranges::find(rows, key, &Row::first);
  if (it == rows.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Turns "calibration.tip_offsets" into "calibration/tip_offsets"; a path already written with
// slashes comes back unchanged.
std::string param_path_to_resource_name(std::string_view path) {
  std::string out(path);
  std::ranges::replace(out, '.', '/');
  return out;
}

std::optional<std::string_view> native_rate_topic(std::string_view resource_name) {
  return second_of(kNativeRate, resource_name);
}

std::optional<std::string_view> deprecated_param_replacement(std::string_view path) {
  return second_of(kDeprecated, path);
}

void device_warn_deprecated_param(std::string_view device_name, std::string_view path) {
  if (auto replacement = deprecated_param_replacement(path)) {
    rt::log::warn("zarn_sdk::device", "[{}] Param '{}' is deprecated and no longer consumed by SDK; use '{}' instead",
                  device_name, path, *replacement);
  }
}

}  // namespace zarn::sdk
