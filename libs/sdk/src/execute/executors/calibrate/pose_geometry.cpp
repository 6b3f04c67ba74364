/*
 * Turns the finger poses of one frame into the distances, angles and coordinates that constraints
 * are judged by, and compares such values with a range. Orientations are normalised in double
 * precision first and become float degrees only at the end. The measuring functions index the
 * frame without a check of their own, so indices_valid has to pass before they are called. A
 * broken orientation comes out as NaN, which within rejects and range_error hands on.
 */
#include "execute/executors/calibrate/pose_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zarn::sdk::calibrate {
namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Quat = algorithms::QuatWxyz<double>;

float to_deg(double radians) { return static_cast<float>(radians * kDegPerRad); }

// The rotation's z axis: the third column of its matrix.
std::array<double, 3> z_axis(const Quat& q) {
  // The formula holds for a unit quaternion only; the identity (1, 0, 0, 0) gives (0, 0, 1).
  const auto [w, x, y, z] = q;
  return {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)};
}

}  // namespace

std::array<float, 3> rpy_deg(const Quat& unit) {
  const auto [w, x, y, z] = unit;
  // Without this a NaN quaternion would land in the last branch below with a finite pitch and yaw.
  if (!std::isfinite(w) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return {kNaN, kNaN, kNaN};
  // Only the matrix entries used below are computed. A quarter turn about z has w = z = 0.7071, so
  // r00 = 0, r10 = 1 and r20 = 0, which gives roll 0, pitch 0 and yaw 90.
  const double r00 = 1 - 2 * (y * y + z * z);
  const double r01 = 2 * (x * y - w * z);
  const double r02 = 2 * (x * z + w * y);
  const double r10 = 2 * (x * y + w * z);
  const double r20 = 2 * (x * z - w * y);
  const double r21 = 2 * (y * z + w * x);
  const double r22 = 1 - 2 * (x * x + y * y);
  double roll = 0, pitch = 0, yaw = 0;
  // The strict test keeps asin inside its domain and cp above zero. Rounding can push r20 slightly
  // past 1 or -1, and the other two branches take those values too.
  if (std::abs(r20) < 1) {
    pitch = -std::asin(r20);
    const double cp = std::cos(pitch);
    roll = std::atan2(r21 / cp, r22 / cp);
    yaw = std::atan2(r10 / cp, r00 / cp);
  } else if (r20 <= -1) {
    // At this pitch roll and yaw turn about the same axis, so only their difference can be
    // recovered; yaw stays 0 and roll carries it. In the branch for -90° it is their sum.
    roll = std::atan2(r01, r02);
    pitch = std::numbers::pi / 2;
  } else {
    roll = -std::atan2(r01, -r02);
    pitch = -std::numbers::pi / 2;
  }
  return {to_deg(roll), to_deg(pitch), to_deg(yaw)};
}

Quat finger_orientation(const core::schemas::EmfPoseArray& frame, std::size_t finger) {
  const auto& o = frame.poses[finger].pose.orientation;
  const Quat q{o.w, o.x, o.y, o.z};
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // An all-zero orientation has norm 0, and the divisions then give NaN in all four components
  // instead of a plausible rotation.
  return {q[0] / norm, q[1] / norm, q[2] / norm, q[3] / norm};
}

float fingertip_distance(const core::schemas::EmfPoseArray& frame, std::size_t a, std::size_t b) {
  const auto& pa = frame.poses[a].pose.position;
  const auto& pb = frame.poses[b].pose.position;
  const float dx = pa[0] - pb[0], dy = pa[1] - pb[1], dz = pa[2] - pb[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::array<float, 3> finger_rpy_deg(const core::schemas::EmfPoseArray& frame, std::size_t finger) {
  return rpy_deg(finger_orientation(frame, finger));
}

std::array<float, 3> relative_rpy_deg(const core::schemas::EmfPoseArray& frame, std::size_t a, std::size_t b) {
  const Quat qa = finger_orientation(frame, a);
  // The conjugate is the inverse only because finger_orientation returns a unit quaternion. Two
  // fingers with equal orientation give the identity, hence three zero angles.
  const Quat conj_a{qa[0], -qa[1], -qa[2], -qa[3]};
  return rpy_deg(algorithms::quat_mul(conj_a, finger_orientation(frame, b)));
}

float finger_axis_angle_deg(const core::schemas::EmfPoseArray& frame, std::size_t a, std::size_t b) {
  const auto za = z_axis(finger_orientation(frame, a));
  const auto zb = z_axis(finger_orientation(frame, b));
  // Both axes have unit length, so the dot product is the cosine of the angle: 1 gives 0°, 0 gives
  // 90° and -1 gives 180°. Rounding can carry it just past 1, where acos has no result, hence the
  // clamp.
  const double dot = za[0] * zb[0] + za[1] * zb[1] + za[2] * zb[2];
  // std::clamp keeps a NaN as it is, so a broken orientation stays visible as a NaN angle.
  return to_deg(std::acos(std::clamp(dot, -1.0, 1.0)));
}

float position_value(const core::schemas::EmfPoseArray& frame, std::size_t finger, std::size_t axis) {
  return frame.poses[finger].pose.position[axis];
}

bool indices_valid(const FingertipDistance& c, std::size_t len) { return c.a < len && c.b < len; }
bool indices_valid(const OrientationRpy& c, std::size_t len) {
  // An empty finger list passes, so code that reads the first finger must test for emptiness
  // itself.
  return std::all_of(c.fingers.begin(), c.fingers.end(), [len](std::size_t f) { return f < len; });
}
bool indices_valid(const RelativeOrientationRpy& c, std::size_t len) { return c.a < len && c.b < len; }
bool indices_valid(const FingerAxisAngle& c, std::size_t len) { return c.a < len && c.b < len; }
bool indices_valid(const PositionRange& c, std::size_t len) { return c.finger < len && c.axis <= 2; }

// Minus infinity lies below every finite value, so within and range_error need no special case for
// a missing lower bound.
Range distance_range(const FingertipDistance& c) { return {-std::numeric_limits<float>::infinity(), c.max}; }

bool within(float value, Range range) {
  // Both bounds count as inside. Because the comparisons are negated, a NaN bound excludes
  // nothing.
  return std::isfinite(value) && !(value < range.min) && !(value > range.max);
}

// The result carries no sign: for a range of 10 to 20, a value of 7 gives 3 and a value of 26
// gives 6.
float range_error(float value, Range range) {
  if (!std::isfinite(value)) return kNaN;
  if (value < range.min) return range.min - value;
  if (value > range.max) return value - range.max;
  return 0;
}

}  // namespace zarn::sdk::calibrate
