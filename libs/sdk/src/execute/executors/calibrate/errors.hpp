#pragma once
// The failures of the hand-model calibration: one code each, and the text that goes with it. Every failure is an
// ExecuteError of the operation "calibrate".
//
//   co_return std::unexpected(calibrate_error(CalibrateError::PoseTimedOut, pose_timed_out_message("flat_open")));

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarn/sdk/error.hpp"

namespace zarn::sdk::calibrate {

inline constexpr std::string_view kCalibrateOperation = "calibrate";
// The log target of the calibration's own records (the pose and stability files have their own).
inline constexpr std::string_view kCalibrateTarget = "zarn_sdk::execute::executors::calibrate";

enum class CalibrateError : std::uint32_t {
  SubscribeFailed = 0x4100,
  PoseTimedOut = 0x4101,  // also: the library asks for poses the SDK does not define
  StreamClosed = 0x4102,
  Cancelled = 0x4103,
  UserUnavailable = 0x4104,
  UserLookupFailed = 0x4105,
  InvalidHandProfile = 0x4106,
  HandProfileType = 0x4107,
  DefaultUser = 0x4108,
  ForceRateFailed = 0x4109,
  InvalidRecordingSource = 0x410A,
  TaskPanicked = 0x4202,
  LibraryFailed = 0x4203,
  HandSideReadFailed = 0x4204,
  UnknownHandSide = 0x4205,
  PublishFailed = 0x4207,
  UserChanged = 0x4209,
};

inline constexpr unsigned kPoseTimeLimitSeconds = 120;

SdkError calibrate_error(CalibrateError code, std::string message);

// The error of a cancelled run: "Calibration cancelled by user".
SdkError calibration_cancelled();

std::string subscribe_failed_message(const SdkError& e);
std::string pose_timed_out_message(std::string_view pose);
std::string missing_poses_message(std::span<const std::string> missing);
std::string stream_closed_message(std::string_view pose);
std::string user_unavailable_message(const SdkError& e);
std::string invalid_hand_profile_message(std::string_view value);
std::string hand_profile_type_message();
std::string default_user_message();
// `previous_hz`: the rate the stream had before, none when the device default was in force.
std::string force_rate_failed_message(std::optional<std::uint16_t> previous_hz, const SdkError& e);
std::string recording_source_type_message();
// The value is shown as a JSON string: quoted, with its escapes.
std::string invalid_recording_source_message(std::string_view value);
std::string task_panicked_message(std::string_view what);
std::string library_failed_message(std::string_view what);
std::string hand_side_read_failed_message(const SdkError& e);
std::string unknown_hand_side_message(std::string_view value);
std::string publish_failed_message(const SdkError& e);
std::string user_changed_message(const SdkError& e);

}  // namespace zarn::sdk::calibrate
