#pragma once
// The 20 joint values the tactile contact model and the tactile bags use from a hand joint angles frame.

#include <array>
#include <optional>

#include "zarn/core/schemas/hand_pose.hpp"

namespace zarn::sdk::glove {

// The first four angles of each of the first five fingers, finger after finger; none with fewer fingers.
inline std::optional<std::array<double, 20>> hand_joint_angles_to_qpos(const core::schemas::HandJointAngles& a) {
  if (a.fingers.size() < 5) return std::nullopt;
  std::array<double, 20> q{};
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t i = 0; i < 4; ++i) q[4 * f + i] = a.fingers[f].angles[i];
  }
  return q;
}

}  // namespace zarn::sdk::glove
