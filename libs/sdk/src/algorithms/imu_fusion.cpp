/*
 * Tracks a sensor's orientation as a quaternion in x, y, z, w order from gyroscope and
 * accelerometer samples. The first sample sets roll and pitch from gravity; later ones integrate
 * the angular rate and, when the acceleration is plausible as gravity, turn the result a little
 * towards it. fuse returns a copy of the sample carrying that orientation. The filter keeps state
 * between calls, so each sensor stream needs its own.
 */
#include "algorithms/imu_fusion.hpp"

#include <algorithm>
#include <cmath>

#include "zarn/runtime/log.hpp"

namespace zarn::sdk::algorithms {
namespace {

namespace log = rt::log;

constexpr std::uint64_t kMaxStepUs = 5'000'000;  // a longer gap freezes the orientation for that sample
constexpr double kMinAccel = 1.0, kMaxAccel = 30.0;  // m/s²: outside, the accelerometer is not gravity

QuatXyzw conj(const QuatXyzw& q) { return {-q[0], -q[1], -q[2], q[3]}; }

}  // namespace

QuatXyzw quat_mul_xyzw(const QuatXyzw& p, const QuatXyzw& q) {
  const auto [px, py, pz, pw] = p;
  const auto [qx, qy, qz, qw] = q;
  return {pw * qx + px * qw + py * qz - pz * qy, pw * qy - px * qz + py * qw + pz * qx,
          pw * qz + px * qy - py * qx + pz * qw, pw * qw - px * qx - py * qy - pz * qz};
}

QuatXyzw quat_normalize_xyzw(const QuatXyzw& q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // Written as a negation so that a NaN norm also ends in the identity.
  if (!(n >= 1e-10)) {
    log::warn(kImuFusionTarget, "ImuComplementaryFilter: quaternion near zero, returning identity");
    return {0, 0, 0, 1};
  }
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

std::array<float, 9> quat_wxyz_to_matrix_col_major(const std::array<float, 4>& wxyz) {
  auto [w, x, y, z] = wxyz;
  const float n = std::sqrt(w * w + x * x + y * y + z * z);
  if (n <= 1e-8f) {
    w = 1, x = 0, y = 0, z = 0;
  } else {
    w /= n, x /= n, y /= n, z /= n;
  }
  // Column by column: (0,0), (1,0), (2,0), then (0,1) ...
  return {1 - 2 * (y * y + z * z), 2 * (x * y + w * z),     2 * (x * z - w * y),
          2 * (x * y - w * z),     1 - 2 * (x * x + z * z), 2 * (y * z + w * x),
          2 * (x * z + w * y),     2 * (y * z - w * x),     1 - 2 * (x * x + y * y)};
}

ImuComplementaryFilter::ImuComplementaryFilter(double alpha) : alpha_(alpha) {
  if (!(alpha >= 0.0 && alpha <= 1.0)) {
    log::warn(kImuFusionTarget, "ImuComplementaryFilter: alpha={} out of range (0,1), clamped", alpha);
    // clamp would pass a NaN through; 1.0 instead makes the correction gain zero, leaving the
    // gyroscope alone.
    alpha_ = std::isnan(alpha) ? 1.0 : std::clamp(alpha, 0.0, 1.0);
  }
}

QuatXyzw ImuComplementaryFilter::update(const core::schemas::ImuData& sample) {
  const auto& a = sample.linear_acceleration;
  const auto& w = sample.angular_velocity;
  const std::uint64_t t = sample.header.timestamp_us;
  const double a_norm = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);

  if (!initialized_) {
    if (a_norm < 1e-10) {
      log::warn(kImuFusionTarget, "ImuComplementaryFilter: zero acceleration, returning identity");
      q_ = {0, 0, 0, 1};
    } else {
      const double nx = a.x / a_norm, ny = a.y / a_norm, nz = a.z / a_norm;
      // Gravity says nothing about heading, so yaw starts at 0. An acceleration along +y gives
      // roll = π/2, pitch = 0 and q_ of about (0.707, 0, 0, 0.707).
      const double roll = std::atan2(ny, nz);
      const double pitch = std::atan2(-nx, std::sqrt(ny * ny + nz * nz));
      const double sr = std::sin(roll / 2), cr = std::cos(roll / 2);
      const double sp = std::sin(pitch / 2), cp = std::cos(pitch / 2);
      q_ = {sr * cp, cr * sp, -sr * sp, cr * cp};
    }
    last_timestamp_us_ = t;
    initialized_ = true;
    return q_;
  }

  // The unsigned difference would wrap to a huge step if time ran backwards, so that case counts
  // as 0. The timestamp is stored even for a skipped sample, so the next step is measured from
  // there.
  const std::uint64_t dt_us = t < last_timestamp_us_ ? 0 : t - last_timestamp_us_;
  last_timestamp_us_ = t;
  if (dt_us == 0 || dt_us > kMaxStepUs) return q_;
  const double dt = static_cast<double>(dt_us) / 1e6;

  const QuatXyzw dq = quat_mul_xyzw(q_, {w.x, w.y, w.z, 0});
  QuatXyzw qi = quat_normalize_xyzw({q_[0] + 0.5 * dt * dq[0], q_[1] + 0.5 * dt * dq[1], q_[2] + 0.5 * dt * dq[2],
                                     q_[3] + 0.5 * dt * dq[3]});
  if (a_norm >= kMinAccel && a_norm <= kMaxAccel) {
    // The world's z axis seen in the sensor frame, against the measured gravity direction.
    const QuatXyzw v = quat_mul_xyzw(quat_mul_xyzw(conj(qi), {0, 0, 1, 0}), qi);
    const double nx = a.x / a_norm, ny = a.y / a_norm, nz = a.z / a_norm;
    const double ex = ny * v[2] - nz * v[1], ey = nz * v[0] - nx * v[2], ez = nx * v[1] - ny * v[0];
    // Half the angle goes into a quaternion's vector part, hence the 0.5: with alpha_ = 0.98 and
    // an error of 0.1 rad, k = 0.01 and one sample turns the estimate by about 0.002 rad.
    const double k = (1 - alpha_) * 0.5;
    const QuatXyzw qc = quat_normalize_xyzw({ex * k, ey * k, ez * k, 1});
    q_ = quat_normalize_xyzw(quat_mul_xyzw(qi, qc));
  } else {
    q_ = qi;
  }
  return q_;
}

core::schemas::ImuData fuse(ImuComplementaryFilter& filter, const core::schemas::ImuData& sample) {
  core::schemas::ImuData out = sample;
  const QuatXyzw q = filter.update(sample);
  out.orientation = {q[0], q[1], q[2], q[3]};
  out.orientation_covariance[0] = 0.0;
  return out;
}

}  // namespace zarn::sdk::algorithms
