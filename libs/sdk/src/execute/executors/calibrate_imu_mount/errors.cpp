/*
 * Builds the errors of the IMU-mount calibration: imu_mount_error attaches the operation name and
 * the numeric code, and the message helpers only format text for callers to pass into it.
 */
#include "execute/executors/calibrate_imu_mount/errors.hpp"

#include <cmath>

#include <fmt/format.h>

namespace zarn::sdk::calibrate_imu_mount {

SdkError imu_mount_error(ImuMountErrorCode code, std::string message) {
  return SdkError::execute_error(std::string(kImuMountOperation), static_cast<std::uint32_t>(code),
                                 std::move(message));
}

SdkError imu_mount_cancelled() { return imu_mount_error(ImuMountErrorCode::Cancelled, "calibrate_imu_mount cancelled"); }

// The limit must not be negative, because converting a negative double to an unsigned integer is
// undefined.
std::string step_timed_out_message(std::string_view step, double timeout_s) {
  // Whole seconds, rounded down: a limit of 2.9 s reads "2s".
  return fmt::format("step '{}' timed out after {}s", step, static_cast<std::uint64_t>(std::floor(timeout_s)));
}

std::string stream_closed_message(std::string_view step) { return fmt::format("stream closed during step '{}'", step); }

std::string subscribe_failed_message(std::string_view topic, const SdkError& e) {
  return fmt::format("subscribe '{}': {}", topic, e.to_string());
}

}  // namespace zarn::sdk::calibrate_imu_mount
