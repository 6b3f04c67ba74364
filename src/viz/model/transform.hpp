#pragma once
// Robot-description origins as single-precision 4 x 4 transforms, and the parent-to-child transforms the hand
// viewer logs.

#include <Eigen/Core>  // declares Eigen::Quaternion; callers that use one include <Eigen/Geometry>
#include <string>

namespace zarn::cli::viz {

// Column order: three basis columns with a last entry 0, then the translation with a last entry 1.
using Transform = Eigen::Matrix4f;

// URDF's fixed-axis roll, pitch, yaw: R = Rz(yaw) Ry(pitch) Rx(roll).
Eigen::Quaternion<float> rpy_to_quaternion(float roll, float pitch, float yaw);

// The origin's six numbers narrowed to single precision first, then rotation and translation.
Transform origin_to_transform(const Eigen::Vector3d& xyz, const Eigen::Vector3d& rpy);

// A joint's child frame in its parent's frame.
struct NamedTransform {
  std::string parent;
  std::string child;
  Transform transform;
};

}  // namespace zarn::cli::viz
