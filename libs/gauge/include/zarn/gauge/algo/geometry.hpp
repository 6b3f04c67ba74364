#pragma once
// Fixed-size geometry shared by every part of gauge: points, rotations and rigid poses, and the
// roll/pitch/yaw convention R = Rz(yaw) * Ry(pitch) * Rx(roll).

// Core only: nothing here needs the Geometry module, which brings SVD and LU with it into every includer.
#include <Eigen/Core>

namespace zarn::gauge {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

// A rigid transform: maps a child-frame point x to rotation * x + position in the parent frame.
struct Pose {
  Mat3 rotation = Mat3::Identity();
  Vec3 position = Vec3::Zero();

  static Pose translation(const Vec3& p) { return {Mat3::Identity(), p}; }
  static Pose rotation_only(const Mat3& r) { return {r, Vec3::Zero()}; }

  // Composition: (this * u) applies u first, then this.
  Pose operator*(const Pose& u) const { return {rotation * u.rotation, rotation * u.position + position}; }
  Vec3 operator*(const Vec3& x) const { return rotation * x + position; }
};

// A pose given as a position and a roll/pitch/yaw triple.
struct PoseRpy {
  Vec3 pos = Vec3::Zero();
  Vec3 rpy = Vec3::Zero();
};

// Right-handed rotations about the x, y and z axes.
Mat3 rot_x(double a);
Mat3 rot_y(double a);
Mat3 rot_z(double a);

// Rz(yaw) * Ry(pitch) * Rx(roll) for (roll, pitch, yaw).
Mat3 rpy_to_matrix(const Vec3& rpy);
// The roll/pitch/yaw of a rotation; at pitch +-pi/2 the yaw is taken as 0.
Vec3 matrix_to_rpy(const Mat3& m);

// The inverse of the pose (pos, rpy), again as a position and a roll/pitch/yaw triple.
PoseRpy pose_inverse(const Vec3& pos, const Vec3& rpy);

}  // namespace zarn::gauge
