#pragma once
// The joint angles of the guided calibration poses for a given hand: what a wearer of that hand does when asked
// for each pose. The pinches are solved for the hand's own bones, so that its fingertips really meet, inside the
// built-in joint limits. The flat hand (every angle 0) and the table top (knuckles at 90°, the rest straight) are
// the ideal poses; they lie up to half a degree beyond the limits' ends, which a live hand clamps them into.
// Radians, in the 21-angle order of the kinematics (fk.hpp).

#include <cstddef>
#include <vector>

#include "zarn/gauge/algo/hand.hpp"

namespace zarn::gauge {

// Moves the thumb's and the target finger's angles in `a` (21 values) until the two fingertips meet, as far as the
// joint limits allow (damped Gauss-Newton over the nine angles, kept a little inside the limits). `target` 1 to 4.
void close_pinch(const HandModel& m, std::vector<double>& a, std::size_t target);

// The 21 angles of each pose the calibration needs, in the order of `required_poses()`.
std::vector<std::vector<double>> pose_angles(const HandModel& m);

}  // namespace zarn::gauge
