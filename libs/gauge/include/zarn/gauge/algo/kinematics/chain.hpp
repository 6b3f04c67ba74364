#pragma once
// The hand of a URDF description as five serial chains, one per finger, from the root of the
// description (the transmitter link `emf_tx` of a tx-base description) to the finger's receiver
// coil, with forward kinematics, landmark poses and the coil Jacobian. Metres and radians.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "zarn/gauge/algo/geometry.hpp"
#include "zarn/gauge/algo/kinematics/fk.hpp"
#include "zarn/gauge/error.hpp"

namespace zarn::gauge {

using Quat = Eigen::Quaterniond;

inline constexpr std::size_t kMaxChainDof = 5;

// A rigid transform with its rotation as a unit quaternion.
struct ChainPose {
  Quat rotation = Quat::Identity();
  Vec3 translation = Vec3::Zero();
};

struct ChainJoint {
  enum class Kind : std::uint8_t { Fixed, Rotational, Linear };

  std::string name;
  Kind kind = Kind::Fixed;
  Vec3 axis = Vec3::UnitX();  // unit, in the joint's own frame
  Quat origin_rotation = Quat::Identity();
  Vec3 origin_translation = Vec3::Zero();
};

struct FingerChain {
  std::vector<ChainJoint> joints;      // root first, the coil joint last
  std::vector<Vec3> joint_positions;   // child-frame position of each joint at the last run
  std::size_t dof = 0;                 // movable joints on the chain
  std::size_t tip_index = 0;           // of the tip joint in joints
  std::array<std::size_t, 4> landmark_indexes{};
  ChainPose end_pose;                  // the coil frame at the last run
  std::array<Vec3, kMaxChainDof> movable_positions{};
  std::array<Vec3, kMaxChainDof> movable_axes{};
  std::array<bool, kMaxChainDof> movable_is_linear{};
};

struct UrdfHandChains {
  std::array<FingerChain, kFingerCount> fingers;
  ChainPose wrist;          // root-frame pose of emf_tx_to_wrist's child frame
  ChainPose wrist_inverse;
};

// Reads a tx-base description. Failures name the file or the missing joint.
std::expected<UrdfHandChains, Error> load_hand_chains(const std::filesystem::path& path);

// Forward kinematics at the given joint values (at least dof of them); allocates nothing.
void chain_fk(FingerChain& chain, std::span<const double> q);

// The four landmark frames of a finger (knuckle, two joints, fingertip) in the wrist frame.
std::array<ChainPose, 4> landmark_poses(const UrdfHandChains& hand, std::size_t finger, std::span<const double> q);

// Rows linear x, y, z then angular x, y, z; column j the j-th movable joint at the last chain_fk run.
RootJacobian chain_jacobian(const UrdfHandChains& hand, std::size_t finger);

// The thumb values followed by the finger values once for each of index, middle, ring and pinky.
std::vector<double> flat_theta_21(std::span<const double> thumb, std::span<const double> finger);

}  // namespace zarn::gauge
