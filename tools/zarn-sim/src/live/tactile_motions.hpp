#pragma once
// The four motions of the tactile calibration as a wearer repeats them, in the right hand's 21 angles (radians,
// the kinematics' order), within the joint limits:
//   four_finger_L_thumb_in  the four fingers swing between straight and an L at the knuckles, the thumb tucked in;
//   claw_curl               every finger curls into a claw and out again at its middle and end joints;
//   abduction               the fingers spread apart and close together;
//   finger_to_palm          each finger in turn, the thumb first, curls toward the palm and back.

#include <array>
#include <optional>
#include <string_view>

#include "live/motion_cycle.hpp"

namespace zarn::sim::live {

// None for a name that is no motion.
std::optional<std::array<double, 21>> tactile_motion_angles(std::string_view name, double t);

}  // namespace zarn::sim::live
