#pragma once
// The operation's name, which its events and errors carry, and the target of its log records.

#include <string_view>

namespace zarn::sdk::calibrate_tactile {

inline constexpr std::string_view kCalibrateTactileOperation = "calibrate_tactile";
inline constexpr std::string_view kCalibrateTactileTarget = "zarn_sdk::execute::executors::calibrate_tactile::real";

}  // namespace zarn::sdk::calibrate_tactile
