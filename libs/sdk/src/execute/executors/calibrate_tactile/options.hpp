#pragma once
// The options of the tactile calibration, read before the run touches anything: the first refused one ends the
// run with its message behind "calibrate_tactile: ", and the options after it are not read.
//
//   auto options = read_tactile_options(ctx.params);   // 30 s per pose, 60 epochs, install, no sensitivity
//   if (!options) co_return std::unexpected(options.error());

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zarn/sdk/error.hpp"
#include "zarn/sdk/execute/typed_value.hpp"

namespace zarn::sdk::calibrate_tactile {

inline constexpr double kMaxSecondsPerPose = 3600;
inline constexpr double kMaxEpochs = 10000;

struct TactileOptions {
  float seconds_per_pose = 30.0F;
  std::uint32_t epochs = 60;
  bool install = true;
  std::optional<double> sensitivity;
};

// Each answers the value as stored, or the message of the first check it fails.
std::expected<float, std::string> check_seconds_per_pose(double value);
std::expected<std::uint32_t, std::string> check_epochs(double value);
std::expected<double, std::string> check_sensitivity(double value);

// Internal "calibrate_tactile: {message}".
SdkError calibrate_tactile_option_error(std::string message);

// A number of any type param_as_f64 reads; anything else counts as absent. An `install` that is not a bool is true.
std::expected<TactileOptions, SdkError> read_tactile_options(const TypedFields& params);

}  // namespace zarn::sdk::calibrate_tactile
