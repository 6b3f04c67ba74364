#pragma once
// Finger forward kinematics over a `HandModel`: the six frames of a finger from its base to its
// receiver coil, with every joint's axis and a point on it. No joint coupling: every angle acts alone.
//
// Angles per finger: thumb cmc_rot, cmc_flex, cmc_abd, mcp, ip; others mcp_flex, mcp_abd, pip, dip.

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include <Eigen/Core>

#include "zarn/gauge/algo/geometry.hpp"
#include "zarn/gauge/algo/hand.hpp"

namespace zarn::gauge {

// Length of the whole-hand joint vector: thumb 5, then index, middle, ring, pinky 4 each.
inline constexpr std::size_t kHandAngles = 21;
inline constexpr std::size_t kMaxFingerJoints = 5;

// Where finger f's angles start in the 21-value vector, and how many it has.
constexpr std::size_t finger_angle_offset(std::size_t finger) { return finger == 0 ? 0 : 1 + 4 * finger; }
constexpr std::size_t finger_joint_count(std::size_t finger) { return finger == 0 ? 5 : 4; }

struct FingerFk {
  // 0 chain base, 1 after the first joints, 2..3 the next joints, 4 fingertip, 5 receiver coil.
  std::array<Pose, 6> frames;
  std::array<Vec3, kMaxFingerJoints> joint_axes;    // unit axes in angle order
  std::array<Vec3, kMaxFingerJoints> joint_points;  // a point on each axis
  std::size_t joint_count = 0;                      // 5 thumb, 4 otherwise
};

// The finger's chain in the transmitter frame. Extra angles beyond the finger's count are ignored.
FingerFk finger_fk_root(const HandModel& model, std::size_t finger, std::span<const double> angles);

// The same six frames in the hand frame.
std::array<Pose, 6> finger_frames_in_hand(const HandModel& model, std::size_t finger,
                                          std::span<const double> angles);

// The finger's slice of a 21-value vector.
std::span<const double> finger_angles(std::span<const double> angles, std::size_t finger);

// 6 x 5: rows linear x, y, z then angular x, y, z of the coil per unit angle; column 4 zero for a
// four-joint finger.
using RootJacobian = Eigen::Matrix<double, 6, 5, Eigen::RowMajor>;

// A model plus the last chain computed for each finger.
class HandModelFk {
 public:
  explicit HandModelFk(HandModel model) : model_(std::move(model)) {}

  [[nodiscard]] const HandModel& model() const { return model_; }

  void set_angles(std::size_t finger, std::span<const double> angles);
  // The coil pose of the finger's last chain, transmitter frame.
  [[nodiscard]] Pose end_pose(std::size_t finger) const;
  [[nodiscard]] RootJacobian root_jacobian(std::size_t finger) const;

 private:
  HandModel model_;
  std::array<std::optional<FingerFk>, kFingerCount> slots_;
};

}  // namespace zarn::gauge
