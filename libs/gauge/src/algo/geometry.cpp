/*
 * Builds rotation matrices from angles in radians, reads roll, pitch and yaw back from them, and
 * inverts a whole pose. The convention throughout is Rz * Ry * Rx.
 */
#include "zarn/gauge/algo/geometry.hpp"

#include <cmath>
#include <numbers>

namespace zarn::gauge {

Mat3 rot_x(double a) {
  const double c = std::cos(a), s = std::sin(a);
  Mat3 m;
  m << 1, 0, 0, 0, c, -s, 0, s, c;
  return m;
}

Mat3 rot_y(double a) {
  const double c = std::cos(a), s = std::sin(a);
  Mat3 m;
  m << c, 0, s, 0, 1, 0, -s, 0, c;
  return m;
}

Mat3 rot_z(double a) {
  const double c = std::cos(a), s = std::sin(a);
  Mat3 m;
  m << c, -s, 0, s, c, 0, 0, 0, 1;
  return m;
}

Mat3 rpy_to_matrix(const Vec3& rpy) {
  const double cr = std::cos(rpy.x()), sr = std::sin(rpy.x());
  const double cp = std::cos(rpy.y()), sp = std::sin(rpy.y());
  const double cy = std::cos(rpy.z()), sy = std::sin(rpy.z());
  Mat3 m;
  m << cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr,  //
      sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr,   //
      -sp, cp * sr, cp * cr;
  return m;
}

Vec3 matrix_to_rpy(const Mat3& m) {
  const double m20 = m(2, 0);
  if (std::abs(m20) < 1.0) {
    const double pitch = -std::asin(m20);
    // Pitch lies within 90 degrees of zero here, so c is positive and the divisions keep the
    // quadrant.
    const double c = std::cos(pitch);
    return {std::atan2(m(2, 1) / c, m(2, 2) / c), pitch, std::atan2(m(1, 0) / c, m(0, 0) / c)};
  }
  // At a pitch of 90 degrees only roll minus yaw is determined, at -90 only their sum, so yaw is
  // set to 0 and roll takes it all.
  if (m20 <= -1.0) return {std::atan2(m(0, 1), m(0, 2)), std::numbers::pi / 2, 0.0};
  return {-std::atan2(m(0, 1), -m(0, 2)), -std::numbers::pi / 2, 0.0};
}

PoseRpy pose_inverse(const Vec3& pos, const Vec3& rpy) {
  const Mat3 inv = rpy_to_matrix(rpy).transpose();
  // Position (10, 0, 0) with a yaw of 90 degrees inverts to (0, 10, 0) with a yaw of -90.
  return {-(inv * pos), matrix_to_rpy(inv)};
}

}  // namespace zarn::gauge
