/*
 * Checks the run's options and narrows them from double to their stored types. The reader takes
 * seconds, epochs, install and sensitivity in that order, and puts the defaults for seconds and
 * epochs through the same checks as given values.
 */
#include "execute/executors/calibrate_tactile/options.hpp"

#include <cmath>

#include <fmt/format.h>

namespace zarn::sdk::calibrate_tactile {

std::expected<float, std::string> check_seconds_per_pose(double value) {
  // Tested first because NaN compares false with both limits below and would pass them.
  if (!std::isfinite(value)) return std::unexpected("seconds_per_pose must be finite");
  if (value <= 0) return std::unexpected("seconds_per_pose must be > 0");
  if (value > kMaxSecondsPerPose)
    return std::unexpected(fmt::format("seconds_per_pose must be ≤ {}", kMaxSecondsPerPose));
  return static_cast<float>(value);
}

std::expected<std::uint32_t, std::string> check_epochs(double value) {
  if (!std::isfinite(value)) return std::unexpected("epochs must be finite");
  // Refuses 60.5, whose truncation is 60, and accepts 60.0.
  if (std::trunc(value) != value) return std::unexpected("epochs must be a whole number");
  if (value < 1) return std::unexpected("epochs must be ≥ 1");
  if (value > kMaxEpochs) return std::unexpected(fmt::format("epochs must be ≤ {}", kMaxEpochs));
  // The value is now a whole number from 1 to 10000, so the conversion loses nothing.
  return static_cast<std::uint32_t>(value);
}

std::expected<double, std::string> check_sensitivity(double value) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(value > 0) || !std::isfinite(value)) return std::unexpected("sensitivity must be positive and finite");
  return value;
}

SdkError calibrate_tactile_option_error(std::string message) {
  return SdkError::internal(fmt::format("calibrate_tactile: {}", message));
}

std::expected<TactileOptions, SdkError> read_tactile_options(const TypedFields& params) {
  TactileOptions options;
  if (auto seconds = check_seconds_per_pose(param_as_f64(params, "seconds_per_pose").value_or(30.0))) {
    options.seconds_per_pose = *seconds;
  } else {
    return std::unexpected(calibrate_tactile_option_error(std::move(seconds.error())));
  }
  if (auto epochs = check_epochs(param_as_f64(params, "epochs").value_or(60.0))) {
    options.epochs = *epochs;
  } else {
    return std::unexpected(calibrate_tactile_option_error(std::move(epochs.error())));
  }
  const TypedValue* install = typed_fields_find(params, "install");
  options.install = install ? typed_value_as_bool(*install).value_or(true) : true;
  if (auto given = param_as_f64(params, "sensitivity")) {
    auto sensitivity = check_sensitivity(*given);
    // The value is judged before the conflict with install: a sensitivity of -1 with install=false
    // gets the message about being positive and finite.
    if (!sensitivity) return std::unexpected(calibrate_tactile_option_error(std::move(sensitivity.error())));
    // The run stores the sensitivity only after an installation, so without one the value would be
    // dropped silently; it is refused instead.
    if (!options.install) {
      return std::unexpected(SdkError::internal("calibrate_tactile: sensitivity only applies when install=true"));
    }
    options.sensitivity = *sensitivity;
  }
  return options;
}

}  // namespace zarn::sdk::calibrate_tactile
