/*
 * Decides which parameters are logged and how much of their value is shown. A path is classified
 * by two fixed lists: value, length only, or nothing. param_log_text then turns the JSON text into
 * the logged form, cutting long values or replacing them with their length. format_param_log for
 * raw bytes checks the log level and the class first and then leaves the work to the overload for
 * vectors.
 */
#include "zarn/sdk/log/param_log.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "zarn/runtime/log.hpp"

namespace zarn::sdk {
namespace {

constexpr std::string_view kParamLogTarget = "zarn_sdk::log::param_log";
constexpr std::size_t kMaxChars = 512;

constexpr std::array<std::string_view, 2> kLengthOnly = {"hand_model_content", "zone_map"};
// The size must match the number of entries. One too small does not compile, but one too large
// adds empty entries, which in_list would match to any path ending in '/'.
constexpr std::array<std::string_view, 44> kValue = {
    "ip_address", "data_port", "serial_number", "firmware_version", "hand_side", "hw_version", "handedness",
    "product_sn", "input_voltage", "temperature", "tactile/device_info", "tactile/diagnostics", "mit_params",
    "effort_limit", "error_code", "status_word", "motor_enable", "motor_disable", "clear_fault", "emergency_stop",
    "set_origin", "clear_origin", "od/aux/set_origin_ctrl", "od/action_set_constant", "od/action_set_position_table",
    "calibration/hand_model_path", "calibration/tip_offsets", "algorithms/tactile_binary/sensitivity",
    "visualization/waist_to_wrist_offset/position", "visualization/waist_to_wrist_offset/rpy",
    "imu_mount/thumb/r_dh_imu", "imu_mount/thumb/r_rx_imu", "imu_mount/index/r_dh_imu", "imu_mount/index/r_rx_imu",
    "imu_mount/middle/r_dh_imu", "imu_mount/middle/r_rx_imu", "imu_mount/ring/r_dh_imu", "imu_mount/ring/r_rx_imu",
    "imu_mount/pinky/r_dh_imu", "imu_mount/pinky/r_rx_imu", "imu_mount/palm/b_palm", "imu_mount/palm/b_palm_emf",
    "imu_mount/palm/b_palm_planted", "imu_mount/meta",
};

// Matches the whole path or its end, the latter only after a '/'. "left/ip_address" matches
// "ip_address", while "my_ip_address" does not, as the character before the match is '_'.
bool in_list(std::string_view path, std::span<const std::string_view> list) {
  return std::ranges::any_of(list, [path](std::string_view e) {
    if (path == e) return true;
    return path.size() > e.size() && path.ends_with(e) && path[path.size() - e.size() - 1] == '/';
  });
}

// UTF-8 bytes of the form 10xxxxxx continue a character; any other byte starts one.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

ParamLogClass classify_param_log_path(std::string_view path) {
  std::string normal(path);
  // The lists use '/', so "left.ip_address" is looked up as "left/ip_address".
  std::ranges::replace(normal, '.', '/');
  // Checked first, so a path that matches both lists shows only its length.
  if (in_list(normal, kLengthOnly)) return ParamLogClass::LengthOnly;
  if (in_list(normal, kValue)) return ParamLogClass::Value;
  return ParamLogClass::None;
}

namespace detail {

bool param_log_enabled() { return rt::log::enabled(kParamLogTarget, rt::log::Level::Info); }

std::string param_log_text(ParamLogClass c, const std::string& json) {
  // Characters, not bytes: the cut never falls inside one.
  std::size_t chars = 0;
  std::size_t cut = json.size();
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(json[i]))) continue;
    // True once at most, at the first byte of character 513, so the 512 characters before it stay
    // whole. The loop runs on because the total is printed as well.
    if (chars == kMaxChars) cut = i;
    ++chars;
  }
  if (c == ParamLogClass::LengthOnly) return fmt::format("({} chars)", chars);
  // Exactly 512 characters are still shown in full; 513 give the first 512, an ellipsis and "(513
  // chars)".
  if (chars <= kMaxChars) return json;
  return fmt::format("{}\u2026({} chars)", std::string_view(json).substr(0, cut), chars);
}

}  // namespace detail

std::optional<std::string> format_param_log(std::string_view path, std::span<const std::uint8_t> bytes) {
  // Tested before the bytes are copied, so a parameter that is not logged costs no copy of its
  // data.
  if (!detail::param_log_enabled() || classify_param_log_path(path) == ParamLogClass::None) return std::nullopt;
  return format_param_log(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace zarn::sdk
