#pragma once

#include <array>
#include <string_view>

#include "zarn/gauge/algo/hand.hpp"

namespace zarn::gauge {

// The fingers' names in the documents, in finger order.
inline constexpr std::array<std::string_view, kFingerCount> kFingerNames = {"thumb", "index", "middle", "ring",
                                                                            "pinky"};

}  // namespace zarn::gauge
