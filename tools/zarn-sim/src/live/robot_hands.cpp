/*
 * Supplies the constant tables that HandMotion moves within, with joint j = 4 * finger + k and the
 * thumb as finger 0.
 */
#include "live/robot_hands.hpp"

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/joint_limits.hpp"

namespace zarn::sim::live {

HandPoses robot_hand_poses() {
  // The arrays start uninitialised; the thumb loop fills joints 0 to 3 and the nested loop 4 to
  // 19.
  HandPoses p;
  const JointRange thumb[4] = {{0.0, 1.60}, {-0.20, 0.90}, {0.0, 1.20}, {0.0, 1.40}};
  const JointRange finger[4] = {{-0.35, 0.35}, {-0.10, 1.57}, {0.0, 1.70}, {0.0, 1.40}};
  const double thumb_open[4] = {0.20, 0.10, 0.05, 0.05};
  const double thumb_closed[4] = {1.20, 0.60, 0.90, 1.00};
  const double spread[4] = {0.12, 0.0, -0.08, -0.18};  // index to pinky, open
  const double finger_closed[4] = {0.0, 1.35, 1.45, 1.10};
  for (std::size_t k = 0; k < 4; ++k) {
    p.limits[k] = thumb[k];
    p.open[k] = thumb_open[k];
    p.closed[k] = thumb_closed[k];
  }
  for (std::size_t f = 1; f < kFingers; ++f) {
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t j = 4 * f + k;
      p.limits[j] = finger[k];
      // The spread table has no thumb entry, hence f - 1: the ring finger (f = 3) opens its joint
      // 12 at -0.08, and its three flexions at 0.05.
      p.open[j] = k == 0 ? spread[f - 1] : 0.05;
      p.closed[j] = finger_closed[k];
    }
  }
  return p;
}

std::array<JointRange, kHandJoints> zh2_joint_limits() {
  std::array<JointRange, kHandJoints> out{};
  // Both sides share the values.
  const auto& table = doctor::opposition::joint_limits(true);
  for (std::size_t j = 0; j < kHandJoints; ++j) out[j] = {table[j].lower, table[j].upper};
  return out;
}

}  // namespace zarn::sim::live
