#include "zarn/gauge/algo/kinematics/fk.hpp"

#include <cmath>
#include <Eigen/Geometry>

#include "contract.hpp"

namespace zarn::gauge {
namespace {

// The chain is walked with one running rotation. Turning it by an elementary rotation changes only
// two of its columns, and a bone only moves the position along the frame's -z column: this keeps the
// hot path free of full 3 x 3 products with identity or mostly-zero matrices.

// r := r * Rx(a)
void turn_x(Mat3& r, double a) {
  const double c = std::cos(a), s = std::sin(a);
  const Vec3 c1 = r.col(1), c2 = r.col(2);
  r.col(1) = c * c1 + s * c2;
  r.col(2) = c * c2 - s * c1;
}

// r := r * Ry(a)
void turn_y(Mat3& r, double a) {
  const double c = std::cos(a), s = std::sin(a);
  const Vec3 c0 = r.col(0), c2 = r.col(2);
  r.col(0) = c * c0 - s * c2;
  r.col(2) = s * c0 + c * c2;
}

// r := r * Rz(a)
void turn_z(Mat3& r, double a) {
  const double c = std::cos(a), s = std::sin(a);
  const Vec3 c0 = r.col(0), c1 = r.col(1);
  r.col(0) = c * c0 + s * c1;
  r.col(1) = c * c1 - s * c0;
}

// Bones run along -z of their link frame.
Vec3 along_bone(const Pose& at, double length) { return at.position - length * at.rotation.col(2); }

// From frame 2's orientation on, every finger has the same two flexion joints, tip and coil.
// `r` is the rotation after the base joints, `base` the position of frame 0; `j` the index of the
// first of the two distal joints.
void distal_chain(const FingerModel& m, Mat3 r, const Vec3& base, double flex1, double flex2, std::size_t j,
                  FingerFk& out) {
  Pose& t2 = out.frames[2];
  t2 = {r, base};
  t2.position = along_bone(t2, m.bones.proximal);
  out.joint_axes[j] = r.col(0);
  out.joint_points[j] = t2.position;
  turn_x(r, flex1);
  Pose& t3 = out.frames[3];
  t3 = {r, t2.position};
  t3.position = along_bone(t3, m.bones.middle);
  out.joint_axes[j + 1] = r.col(0);
  out.joint_points[j + 1] = t3.position;
  turn_x(r, flex2);
  Pose& t4 = out.frames[4];
  t4 = {r, t3.position};
  t4.position = along_bone(t4, m.bones.distal);
  out.frames[5] = t4 * Pose{rpy_to_matrix(m.emf_rx_rpy), m.emf_rx_pos};
}

FingerFk chain(const HandModel& model, const Pose& root, std::size_t finger, std::span<const double> a) {
  FingerFk out;
  const FingerModel& m = model.finger(finger);
  const Vec3 p0 = root * m.meta_pos;
  out.frames[0] = {root.rotation, p0};
  Mat3 r = root.rotation;
  if (finger == 0) {
    GAUGE_EXPECT(a.size() >= 5, "thumb FK requires 5 DOF");
    out.joint_count = 5;
    out.joint_axes[0] = r.col(2);
    turn_z(r, a[0]);
    out.joint_axes[1] = r.col(0);
    turn_x(r, a[1]);
    out.joint_axes[2] = r.col(1);
    out.frames[1] = {r, p0};  // the abduction is not in this frame
    turn_y(r, a[2]);
    out.joint_points[0] = out.joint_points[1] = out.joint_points[2] = p0;
    distal_chain(m, r, p0, a[3], a[4], 3, out);
  } else {
    GAUGE_EXPECT(a.size() >= 4, "four-finger FK requires 4 DOF");
    out.joint_count = 4;
    out.joint_axes[0] = r.col(0);
    turn_x(r, a[0]);
    out.joint_axes[1] = r.col(1);
    turn_y(r, a[1]);
    out.frames[1] = {r, p0};
    out.joint_points[0] = out.joint_points[1] = p0;
    distal_chain(m, r, p0, a[2], a[3], 2, out);
  }
  for (std::size_t j = out.joint_count; j < kMaxFingerJoints; ++j) {
    out.joint_axes[j].setZero();
    out.joint_points[j].setZero();
  }
  return out;
}

Pose root_pose(const HandModel& model) { return {rpy_to_matrix(model.emf_tx_rpy), model.emf_tx_pos}; }

}  // namespace

FingerFk finger_fk_root(const HandModel& model, std::size_t finger, std::span<const double> angles) {
  return chain(model, root_pose(model), finger, angles);
}

std::array<Pose, 6> finger_frames_in_hand(const HandModel& model, std::size_t finger,
                                          std::span<const double> angles) {
  // Removing the root through its roll/pitch/yaw inverse (rather than using the identity root)
  // keeps these frames consistent with the transmitter-frame chain to rounding.
  const PoseRpy inv = pose_inverse(model.emf_tx_pos, model.emf_tx_rpy);
  const Pose root_inv{rpy_to_matrix(inv.rpy), inv.pos};
  std::array<Pose, 6> frames = finger_fk_root(model, finger, angles).frames;
  for (Pose& p : frames) p = root_inv * p;
  return frames;
}

std::span<const double> finger_angles(std::span<const double> angles, std::size_t finger) {
  GAUGE_EXPECT(finger < kFingerCount, "finger index out of range");
  GAUGE_EXPECT(angles.size() >= kHandAngles, "hand angle vector requires 21 values");
  return angles.subspan(finger_angle_offset(finger), finger_joint_count(finger));
}

void HandModelFk::set_angles(std::size_t finger, std::span<const double> angles) {
  FingerFk fk = finger_fk_root(model_, finger, angles);
  GAUGE_EXPECT(finger < kFingerCount, "finger index out of range");
  slots_[finger] = fk;
}

Pose HandModelFk::end_pose(std::size_t finger) const {
  GAUGE_EXPECT(finger < kFingerCount, "finger index out of range");
  GAUGE_EXPECT(slots_[finger].has_value(), "set_angles must be called before end_pose");
  return slots_[finger]->frames[5];
}

RootJacobian HandModelFk::root_jacobian(std::size_t finger) const {
  GAUGE_EXPECT(finger < kFingerCount, "finger index out of range");
  GAUGE_EXPECT(slots_[finger].has_value(), "set_angles must be called before root_jacobian");
  const FingerFk& fk = *slots_[finger];
  const Vec3& p = fk.frames[5].position;
  RootJacobian jac = RootJacobian::Zero();
  for (std::size_t j = 0; j < fk.joint_count; ++j) {
    const Vec3& a = fk.joint_axes[j];
    jac.block<3, 1>(0, static_cast<Eigen::Index>(j)) = a.cross(p - fk.joint_points[j]);
    jac.block<3, 1>(3, static_cast<Eigen::Index>(j)) = a;
  }
  return jac;
}

}  // namespace zarn::gauge
