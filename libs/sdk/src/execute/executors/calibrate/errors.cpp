/*
 * Builds the errors and the message texts of failed calibration runs. Two functions return a
 * finished SdkError; the others return plain text, which the caller pairs with a CalibrateError
 * code through calibrate_error. Texts that take an SdkError embed its to_string form, so the
 * underlying cause stays readable after the code has been replaced. Nothing here keeps state, so
 * the functions can be called in any order.
 */
#include "execute/executors/calibrate/errors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <zarn/nlohmann_json.hpp>

namespace zarn::sdk::calibrate {

// The enum's numeric value becomes the error code unchanged, so PoseTimedOut is reported as
// 0x4101; renumbering the enum changes what callers of the SDK receive.
SdkError calibrate_error(CalibrateError code, std::string message) {
  return SdkError::execute_error(std::string(kCalibrateOperation), static_cast<std::uint32_t>(code),
                                 std::move(message));
}

SdkError calibration_cancelled() { return calibrate_error(CalibrateError::Cancelled, "Calibration cancelled by user"); }

std::string subscribe_failed_message(const SdkError& e) {
  return fmt::format("Failed to subscribe to emf_poses: {}", e.to_string());
}

std::string pose_timed_out_message(std::string_view pose) {
  // The limit is read from the shared constant, so the text follows it: for flat_open it reads
  // "Pose 'flat_open' timed out after 120s".
  return fmt::format("Pose '{}' timed out after {}s", pose, kPoseTimeLimitSeconds);
}

// The list is rendered by the range formatter of fmt/ranges.h, in brackets with each name quoted,
// as in ["a", "b"]; an empty list gives [].
std::string missing_poses_message(std::span<const std::string> missing) {
  return fmt::format(
      "gauge::required_poses() requires poses {} that are not defined in the SDK's CALIBRATION_POSES; update "
      "CALIBRATION_POSES (with constraints) to match the gauge revision this build pins",
      fmt::format("{}", missing));
}

std::string stream_closed_message(std::string_view pose) {
  return fmt::format("EMF data stream closed during pose '{}'", pose);
}

std::string user_unavailable_message(const SdkError& e) { return fmt::format("SDK user is not available: {}", e.to_string()); }

std::string invalid_hand_profile_message(std::string_view value) {
  return fmt::format("Invalid hand_profile \"{}\"; expected zarnhand or zarnhand2", value);
}

std::string hand_profile_type_message() {
  return "Invalid hand_profile parameter type; expected string zarnhand or zarnhand2";
}

std::string default_user_message() {
  return "Default SDK user cannot run calibrate. Create a user profile first \u2014 e.g. "
         "SdkManager.create_user(\"user1\") then switch_user() \u2014 and calibrate again; calibration results are "
         "stored per user profile";
}

std::string force_rate_failed_message(std::optional<std::uint16_t> previous_hz, const SdkError& e) {
  // Presence is tested, not the number, so a stored rate of 0 prints "0 Hz" and only an absent one
  // prints "device default".
  const std::string previous = previous_hz ? fmt::format("{} Hz", *previous_hz) : std::string("device default");
  return fmt::format("failed to force 'emf_poses' to full rate before collection (previous 'emf_raw_data' rate: {}): {}",
                     previous, e.to_string());
}

std::string recording_source_type_message() {
  return "Invalid recording_source parameter type; expected zarn_cli, zarn_verude, or zarn_sdk";
}

std::string invalid_recording_source_message(std::string_view value) {
  // Dumping the value as JSON adds the quotes and escapes. The indent of -1 keeps it on one line,
  // and false leaves non-ASCII characters readable. The replace handler swaps invalid UTF-8 for
  // the replacement character; the default handler would throw here, and the caller would get an
  // exception instead of the error text.
  return fmt::format("invalid recording_source {}; expected zarn_cli, zarn_verude, or zarn_sdk",
                     nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string task_panicked_message(std::string_view what) { return fmt::format("Calibration task panicked: {}", what); }

std::string library_failed_message(std::string_view what) { return fmt::format("Calibration failed: {}", what); }

std::string hand_side_read_failed_message(const SdkError& e) {
  return fmt::format("Failed to GET hand_side from device: {}", e.to_string());
}

std::string unknown_hand_side_message(std::string_view value) {
  return fmt::format(
      "device returned unknown hand_side \"{}\"; expected \"left\" or \"right\". Fix the device-side metadata before "
      "retrying calibrate.",
      value);
}

std::string publish_failed_message(const SdkError& e) {
  return fmt::format("Failed to publish calibrated hand model: {}", e.to_string());
}

std::string user_changed_message(const SdkError& e) {
  return fmt::format("SDK user changed during calibration: {}", e.to_string());
}

}  // namespace zarn::sdk::calibrate
