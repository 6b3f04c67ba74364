#pragma once
// The joint ranges and the open and closed poses of the simulated robot hands (ZH2 and ZH1 share them),
// radians, joints S1 to S4 of each finger: the thumb's rotation, abduction and two flexions; a long
// finger's abduction and three flexions.

#include "live/hand_motion.hpp"

namespace zarn::sim::live {

HandPoses robot_hand_poses();
// The ZH2's joint ranges: the table the thumb-opposition check commands within.
std::array<JointRange, kHandJoints> zh2_joint_limits();

}  // namespace zarn::sim::live
