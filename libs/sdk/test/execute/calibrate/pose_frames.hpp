#pragma once
// Frames of EMF fingertip poses for the pose-constraint tests: five fingertips at rest with the identity orientation,
// moved and turned where a case needs it.

#include <array>
#include <cstddef>
#include <limits>

#include "algorithms/rotation.hpp"
#include "zarn/core/schemas/emf_imu.hpp"

namespace zarn::sdk::calibrate::testing {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline core::schemas::EmfPoseArray hand_frame(std::size_t poses = 5) {
  core::schemas::EmfPoseArray frame;
  frame.poses.resize(poses);
  for (std::size_t i = 0; i < poses; ++i) frame.poses[i].pose.position = {0.02f * static_cast<float>(i), 0, 0};
  return frame;
}

inline core::schemas::EmfPoseArray& place(core::schemas::EmfPoseArray& frame, std::size_t finger,
                                          std::array<float, 3> position) {
  frame.poses[finger].pose.position = position;
  return frame;
}

// Stored as the glove stores it: x, y, z, w.
inline core::schemas::EmfPoseArray& turn(core::schemas::EmfPoseArray& frame, std::size_t finger, double roll_deg,
                                         double pitch_deg, double yaw_deg) {
  const auto [w, x, y, z] = algorithms::quat_from_rpy_deg(roll_deg, pitch_deg, yaw_deg);
  auto& o = frame.poses[finger].pose.orientation;
  o.x = static_cast<float>(x);
  o.y = static_cast<float>(y);
  o.z = static_cast<float>(z);
  o.w = static_cast<float>(w);
  return frame;
}

}  // namespace zarn::sdk::calibrate::testing
