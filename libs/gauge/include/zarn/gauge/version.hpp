#pragma once

#include <string_view>

namespace zarn::gauge {

// The release of the hand-calibration library, as calibration records name it.
inline constexpr std::string_view kGaugeVersion = "v0.8.0";

}  // namespace zarn::gauge
