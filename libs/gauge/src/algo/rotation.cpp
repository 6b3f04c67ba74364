/*
 * Turns rotation matrices into axis-angle vectors and supplies the error vector and inverse log
 * Jacobian that go with them. All three functions need special handling where the plain formula
 * divides by something close to zero.
 */
#include "zarn/gauge/algo/rotation.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zarn::gauge {
namespace {

constexpr double kNearPi = std::numbers::pi - 1e-6;

Mat3 skew(const Vec3& v) {
  Mat3 m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

}  // namespace

Vec3 rotation_log(const Mat3& r) {
  const double theta = std::acos(std::clamp((r(0, 0) + r(1, 1) + r(2, 2) - 1.0) / 2.0, -1.0, 1.0));
  if (std::abs(theta) < 1e-10) return Vec3::Zero();
  if (theta > kNearPi) {
    const Mat3 b = r + Mat3::Identity();
    const double n0 = b.col(0).squaredNorm(), n1 = b.col(1).squaredNorm(), n2 = b.col(2).squaredNorm();
    const Eigen::Index c = (n2 > n0 && n2 > n1) ? 2 : (n1 > n0 ? 1 : 0);
    const double norm = b.col(c).norm();
    if (norm < 1e-12) return Vec3::Zero();
    return b.col(c) / norm * theta;
  }
  return theta / (2.0 * std::sin(theta)) * Vec3(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
}

std::pair<Vec3, double> rotation_error_vector(const Mat3& e_rel, const Vec3& omega) {
  if (omega.squaredNorm() == 0.0) return {Vec3::Zero(), 0.0};
  const double theta = omega.norm();
  // Elsewhere the log of the transpose is just -omega; near pi the axis sign is ambiguous, so it
  // is recomputed.
  if (theta > kNearPi) {
    const Vec3 e = rotation_log(e_rel.transpose());
    return {e, e.norm()};
  }
  return {-omega, theta};
}

Mat3 log_jacobian_inverse(const Vec3& e, double theta) {
  const Mat3 k = skew(e);
  if (theta < 1e-8) return Mat3::Identity() + 0.5 * k + k * k / 12.0;
  const double s = std::sin(theta), c = std::cos(theta);
  const double alpha = theta * s / (2.0 * (1.0 - c));
  const double beta = 1.0 / (theta * theta) - s / (2.0 * theta * (1.0 - c));
  return alpha * Mat3::Identity() + beta * e * e.transpose() + 0.5 * k;
}

}  // namespace zarn::gauge
