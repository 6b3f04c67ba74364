#pragma once
// The failures of the IMU-mount calibration: one code each. Every failure but the SDK-user look-up at the start is
// an ExecuteError of the operation "calibrate_imu_mount".
//
//   co_return std::unexpected(imu_mount_error(ImuMountErrorCode::StreamClosed, stream_closed_message("index")));

#include <cstdint>
#include <string>
#include <string_view>

#include "zarn/sdk/error.hpp"

namespace zarn::sdk::calibrate_imu_mount {

inline constexpr std::string_view kImuMountOperation = "calibrate_imu_mount";
inline constexpr std::string_view kImuMountRunTarget = "zarn_sdk::execute::executors::calibrate_imu_mount";

enum class ImuMountErrorCode : std::uint32_t {
  Cancelled = 0x4103,
  StepTimedOut = 0x4301,
  StreamClosed = 0x4302,
  SolveFailed = 0x4304,  // the solver's worker failed, or a step failed three times
  InvalidParameter = 0x4305,  // also: nothing to calibrate
  SubscribeFailed = 0x4306,
  WriteFailed = 0x4307,
  UserChanged = 0x4308,
  HandSide = 0x4309,
};

SdkError imu_mount_error(ImuMountErrorCode code, std::string message);

SdkError imu_mount_cancelled();
std::string step_timed_out_message(std::string_view step, double timeout_s);
std::string stream_closed_message(std::string_view step);
std::string subscribe_failed_message(std::string_view topic, const SdkError& e);

}  // namespace zarn::sdk::calibrate_imu_mount
