#pragma once
// Mirroring a hand description to the other side through the x-z plane of every frame: each
// empty origin element (xyz then rpy, or xyz alone) has y, roll and yaw negated, and the robot names
// "right_hand" and "left_hand" are swapped. Everything else is left as it is.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "zarn/gauge/error.hpp"

namespace zarn::gauge {

std::expected<std::string, Error> mirror_urdf(std::string_view text);

// Three numbers separated by (Unicode) white space, as an xyz or rpy attribute holds them.
std::expected<std::array<double, 3>, Error> parse_triple(std::string_view text);

}  // namespace zarn::gauge
