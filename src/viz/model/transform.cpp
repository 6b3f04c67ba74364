/*
 * Builds a single-precision 4 x 4 transform from an origin's translation and its roll, pitch and
 * yaw.
 */
#include "viz/model/transform.hpp"

#include <Eigen/Geometry>

namespace zarn::cli::viz {

Eigen::Quaternionf rpy_to_quaternion(float roll, float pitch, float yaw) {
  return Eigen::Quaternionf(Eigen::AngleAxisf(yaw, Eigen::Vector3f::UnitZ()) *
                            Eigen::AngleAxisf(pitch, Eigen::Vector3f::UnitY()) *
                            Eigen::AngleAxisf(roll, Eigen::Vector3f::UnitX()));
}

Transform origin_to_transform(const Eigen::Vector3d& xyz, const Eigen::Vector3d& rpy) {
  const Eigen::Vector3f t = xyz.cast<float>();
  const Eigen::Vector3f a = rpy.cast<float>();
  // Identity supplies the bottom row 0, 0, 0, 1, which neither block write below touches.
  Transform m = Transform::Identity();
  m.topLeftCorner<3, 3>() = rpy_to_quaternion(a.x(), a.y(), a.z()).normalized().toRotationMatrix();
  m.topRightCorner<3, 1>() = t;
  return m;
}

}  // namespace zarn::cli::viz
