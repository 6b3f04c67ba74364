#pragma once
// What a simulated glove's hand really does, for tests to hold the host's estimates against: at the device time a
// frame header carries, the hand's joint angles, its receiver coils and the orientation of each IMU. The joint
// angles and coil poses are those of the wearer's hand model (`wearer_hand_urdf` with the glove's hand seed) of the
// glove's side, in the pose the wearer takes then.

#include <array>
#include <cstdint>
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

// How a glove's IMUs sit, as the host's IMU fusion names the mountings (3×3 rotations, row by row), in the frames the
// reference gloves' mounting calibrations give: the distal segment frame has z on the axis of positive flexion and y
// on the abduction axis, positive toward the thumb; the hand frame has z on that abduction axis and a straight
// finger's segment at Rx(90°) in it. Positive flexion closes the hand on both sides (so on a left glove it is the truth's
// flexion angles negated); positive abduction turns toward the thumb on both, against the truth's abduction angles.
struct ImuMountTruth {
  // Per finger, thumb first: the finger IMU in the distal segment (segment vector = r_dh_imu · IMU vector) and
  // the rotation taking IMU-frame vectors into the receiver coil's frame.
  std::array<std::array<double, 9>, 5> r_dh_imu{};
  std::array<std::array<double, 9>, 5> r_rx_imu{};
  // The palm IMU into the hand frame, and into the EMF transmitter frame.
  std::array<double, 9> b_palm_emf{};
  std::array<double, 9> b_palm_planted{};
};

// {"r_dh_imu": {"thumb": [9 numbers], ...}, "r_rx_imu": {...}, "b_palm_emf": [...], "b_palm_planted": [...]}
std::string imu_mount_truth_json(const ImuMountTruth& truth);

// The glove wearer's hand as a wrist-base URDF of the side, as a hand-model calibration writes one: robot
// "right_hand", or its mirror "left_hand". Hand seed 0 is the built-in hand; another moves its transmitter pose,
// bone lengths and coil poses by seeded amounts.
std::string wearer_hand_urdf(bool right, std::uint64_t hand_seed = 0);

}  // namespace zarn::sim
