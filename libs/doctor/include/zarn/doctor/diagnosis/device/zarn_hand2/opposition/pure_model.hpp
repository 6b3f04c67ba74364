#pragma once
// The kinematics and dynamics over a baked hand model: forward kinematics, point and direction Jacobians, the
// joint-space mass matrix (composite rigid bodies), the bias torques (Newton-Euler with zero accelerations) and
// the task frames of the five finger pads. Everything is in world coordinates (the frame of the base pose).

#include <Eigen/Core>
#include <array>
#include <expected>
#include <span>
#include <string>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/hand_model.hpp"

namespace zarn::doctor::opposition {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;
using JointVector = Eigen::Matrix<double, 20, 1>;
using PointJacobian = Eigen::Matrix<double, 3, 20>;

struct OppositionModelState {
  const OppositionHandModel* model = nullptr;
  JointVector q = JointVector::Zero();
  JointVector qd = JointVector::Zero();
  std::array<Vec3, kJoints> body_positions{};
  std::array<Mat3, kJoints> body_rotations{};
  std::array<Vec3, kJoints> joint_axes{};
  JointVector bias_torques = JointVector::Zero();
  std::array<std::size_t, kJoints> joint_index_map{};
  bool side = false;  // false left, true right
};

struct TaskPointOffsets {
  std::array<double, kFingers> lateral{};
  std::array<double, kFingers> longitudinal{};
  std::array<double, kFingers> depth{};
};

struct TaskFrame {
  std::size_t body = 0;
  Vec3 base_point = Vec3::Zero();
  Vec3 task_point = Vec3::Zero();
  Vec3 pad_point = Vec3::Zero();
  Vec3 inner_pad_point = Vec3::Zero();
  Vec3 pad_normal = Vec3::Zero();
  Vec3 a1 = Vec3::Zero();
  Vec3 a2 = Vec3::Zero();
};
using TaskFrames = std::array<TaskFrame, kFingers>;

struct PointJacobians {
  PointJacobian point = PointJacobian::Zero();
  PointJacobian direction = PointJacobian::Zero();
};

Mat3 quat_to_rotation(const Quat& q);
Mat3 axis_rotation(const Vec3& axis, double angle);

OppositionModelState model_for_side(HandSide side);
// The same over any model (the baked ones are the product's; tests vary them); the model outlives the state.
OppositionModelState model_state_for(const OppositionHandModel& model, bool side);
void update_model_state(OppositionModelState& state);
void zero_joint_velocities(OppositionModelState& state);
// Forward kinematics only (no bias torques), for callers that read positions and Jacobians.
void update_kinematics(OppositionModelState& state);

const Vec3& body_position(const OppositionModelState& state, std::size_t body);
const Mat3& body_rotation(const OppositionModelState& state, std::size_t body);
Vec3 body_point(const OppositionModelState& state, std::size_t body);
PointJacobians point_jacobian(const OppositionModelState& state, std::size_t body, const Vec3& p, const Vec3& d);
Eigen::MatrixXd mass_matrix(const OppositionModelState& state);
// Joint torques for the current q, the given velocities and accelerations, with the model's gravity; the bias
// torques are this with qd and zero accelerations.
JointVector inverse_dynamics(const OppositionModelState& state, const JointVector& qd, const JointVector& qdd);
Eigen::MatrixXd select_joint_columns(const OppositionModelState& state, const Eigen::MatrixXd& m,
                                     std::span<const std::size_t> joints);
std::expected<TaskFrames, std::string> project_task_frames(const OppositionHandModel& model,
                                                           const TaskPointOffsets& offsets);

}  // namespace zarn::doctor::opposition
