#pragma once
// What a simulated glove's hand really does, for tests to hold the host's estimates against: at the device time a
// frame header carries, the hand's joint angles, its receiver coils and the orientation of each IMU. The joint
// angles and coil poses are those of the wearer's hand model (`wearer_hand_urdf`) of the glove's side.

#include <array>
#include <string>

namespace zarn::sim {

struct TruthPose {
  std::array<double, 3> position{};            // metres
  std::array<double, 4> orientation{0, 0, 0, 1};  // x, y, z, w
};

struct GloveTruth {
  // Thumb cmc_rot, cmc_flex, cmc_abd, mcp, ip; then mcp_flex, mcp_abd, pip, dip of each long finger (radians).
  std::array<double, 21> joint_angles{};
  // The receiver coils in the transmitter frame, thumb first.
  std::array<TruthPose, 5> coils{};
  // Each IMU (palm, thumb, index, middle, ring, pinky) in a world whose +z is up: x, y, z, w, sensor to world.
  std::array<std::array<double, 4>, 6> imu_orientation{};
};

// The glove wearer's hand as a wrist-base URDF of the side: robot "right_hand" or "left_hand".
std::string wearer_hand_urdf(bool right);

}  // namespace zarn::sim
