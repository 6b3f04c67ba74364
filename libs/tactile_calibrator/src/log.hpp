#pragma once
// Diagnostic records of this library, each under its module's target name.

#include <string_view>

namespace zarn::tactile_calibrator::detail {

enum class LogLevel { Info, Warn };

inline constexpr std::string_view kLoaderTarget = "zarn_tactile_calibrator::loader";
inline constexpr std::string_view kTrainTarget = "zarn_tactile_calibrator::train";

void log(LogLevel level, std::string_view target, std::string_view text);

}  // namespace zarn::tactile_calibrator::detail
