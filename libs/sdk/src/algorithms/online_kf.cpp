/*
 * Runs the IMU side of the finger filter. A finger step updates the attitude, derives the finger's
 * rotation relative to the palm, turns that into two angles, a rate and an acceleration, predicts
 * the state, and lets the unscented update correct it when no EMF is valid. The projections come
 * afterwards, and their order matters: joint limits, coupling, then the split-rate limit, which
 * bounds the change the earlier ones made. They work in two combinations of the flexions, σ = θm +
 * 1.5θp, the total flexion, which they preserve where the limits allow, and δ = 1.5θm − θp, the
 * split between the joints. Palm samples arrive through their own call, and the finger step uses
 * the latest one stored.
 */
#include "algorithms/online_kf.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "zarn/runtime/log.hpp"

namespace zarn::sdk::algorithms {
namespace {

namespace log = rt::log;

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;
constexpr double kMachineEps = std::numeric_limits<double>::epsilon();

KfVec3 vec(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

bool finite(const std::array<double, 3>& a) {
  return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]);
}

KfQuatWxyz quat_mul(const KfQuatWxyz& p, const KfQuatWxyz& q) {
  const auto [pw, px, py, pz] = p;
  const auto [qw, qx, qy, qz] = q;
  return {pw * qw - px * qx - py * qy - pz * qz, pw * qx + px * qw + py * qz - pz * qy,
          pw * qy - px * qz + py * qw + pz * qx, pw * qz + px * qy - py * qx + pz * qw};
}

// A zero quaternion is left as it is, since it has no direction to keep.
void normalize(KfQuatWxyz& q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (n > 0) {
    for (double& c : q) c /= n;
  }
}

// Keeps σ = u + 1.5v and pushes δ = 1.5u − v away from the PIP bound it sits on.
void project_pair(double& u, double& v, bool at_upper, bool at_lower) {
  const double sigma = u + 1.5 * v;
  double delta = 1.5 * u - v;
  if (at_upper) delta = std::max(delta, 0.0);
  if (at_lower) delta = std::min(delta, 0.0);
  // Inverts the pair (σ, δ); 3.25 is 1 + 1.5². For u = 0, v = 1 at the upper bound, σ = 1.5 and δ
  // goes from -1 to 0, giving u = 0.46 and v = 0.69, still with u + 1.5v = 1.5.
  u = (1.5 * delta + sigma) / 3.25;
  v = (1.5 * sigma - delta) / 3.25;
}

// Moves a flexion pair that breaks a limit along the line of constant total flexion, so the
// measured fingertip direction survives while the split changes. With the default limits, θm =
// 110° and θp = 20° give φ = 140°, the lowest allowed θp is 40 / 1.5 = 26.7°, and the result is θm
// = 100°, θp = 26.7°.
void apply_joint_limits(OnlineFingerKf& kf) {
  const OnlineKfConfig& c = kf.config;
  const double abd = c.abduction_limit_deg * kDeg;
  kf.x[0] = std::clamp(kf.x[0], -abd, abd);
  const double tm = kf.x[1] / kDeg, tp = kf.x[2] / kDeg;
  const double phi = tm + 1.5 * tp;
  // fmax/fmin: a not-a-number bound gives way to the configured limit.
  const double lo = std::fmax(c.pip_min_deg, (phi - c.mcp_max_deg) / 1.5);
  const double hi = std::fmin(c.pip_max_deg, (phi - c.mcp_min_deg) / 1.5);
  double tm2 = 0, tp2 = 0;
  if (lo <= hi) {
    tp2 = std::clamp(tp, lo, hi);
    // No θp satisfies both joints when lo > hi: φ is outside the reachable range, -85° to 272.5°
    // by default, and the pair goes to the nearer corner.
    tm2 = phi - 1.5 * tp2;
  } else if (phi >= 1.5 * c.pip_min_deg + c.mcp_min_deg) {
    tm2 = c.mcp_max_deg;
    tp2 = c.pip_max_deg;
  } else {
    tm2 = c.mcp_min_deg;
    tp2 = c.pip_min_deg;
  }
  // Leaves the rates and accelerations alone when nothing moved; the negated form also returns for
  // a not-a-number state.
  if (!(std::abs(tm2 - tm) >= 1e-6 || std::abs(tp2 - tp) >= 1e-6)) return;
  kf.x[1] = tm2 * kDeg;
  kf.x[2] = tp2 * kDeg;
  // Half a degree of tolerance. At a corner both flags hold, so δ's rate and acceleration become
  // 0.
  const bool at_upper = tp2 >= hi - 0.5;
  const bool at_lower = tp2 <= lo + 0.5;
  project_pair(kf.x[4], kf.x[5], at_upper, at_lower);
  project_pair(kf.x[7], kf.x[8], at_upper, at_lower);
}

// ψ is the angle whose tangent is θp/θm. It drifts towards its target at a rate proportional to
// the relative motion, so a still finger keeps its split: at 0.25 rad/s with the defaults, a 2 ms
// step closes 0.1% of the gap.
void apply_coupling(OnlineFingerKf& kf) {
  const OnlineKfConfig& c = kf.config;
  const double target = kf.emf_valid && kf.psi_emf_valid ? kf.psi_emf : c.coupling_default;
  const double rate = std::min(1.0, kf.rel_speed / c.coupling_speed) / c.coupling_tau;
  kf.psi = std::clamp(kf.psi + (target - kf.psi) * rate * kf.dt, c.coupling_min, c.coupling_max);
  const double cs = std::cos(kf.psi), sn = std::sin(kf.psi);
  // Dividing by d keeps σ: σ = 3.25° at ψ = atan(1.5) gives θm = 1° and θp = 1.5°. The default
  // range of ψ keeps d positive, about 0.43 at -20°.
  const double d = 1.5 * sn + cs;
  for (int i : {1, 4, 7}) {
    const double sigma = kf.x[i] + 1.5 * kf.x[i + 1];
    kf.x[i] = sigma * cs / d;
    kf.x[i + 1] = sigma * sn / d;
  }
}

// Limits how far δ may move from its predicted value in one step while φ stays fixed: at 5 rad/s
// and dt = 2 ms, by 0.01 rad.
void apply_split_rate_limit(OnlineFingerKf& kf, double d_pred) {
  const double r = kf.config.split_rate_limit;
  if (!(r > 0)) return;
  double delta = (1.5 * kf.x[1] - kf.x[2]) - d_pred;
  const double lim = r * kf.dt;
  if (!(std::abs(delta) > lim)) return;
  delta = std::clamp(delta, -lim, lim);
  const double phi = kf.x[1] + 1.5 * kf.x[2];
  const double d = d_pred + delta;
  kf.x[1] = (d * 1.5 + phi) / 3.25;
  kf.x[2] = (1.5 * phi - d) / 3.25;
}

// Averages the gyroscope over a rest and takes the mean as the finger's bias. The first 0.25 s is
// skipped so that the end of a movement stays out of the mean.
void still_calibration(OnlineFingerKf& kf, const KfVec3& a, const KfVec3& w) {
  if (kf.still_time <= 0) {
    kf.still_gyro_sum.setZero();
    kf.still_accel_sum.setZero();
    kf.still_count = 0;
    kf.still_done = false;
    return;
  }
  if (!(kf.still_time > 0.25)) return;
  kf.still_gyro_sum += w;
  kf.still_accel_sum += a;
  ++kf.still_count;
  if (kf.still_count > 10 && !kf.still_done && kf.still_time >= 1.05) {
    const double n = static_cast<double>(kf.still_count);
    // A mean acceleration far from gravity means the sensor was not truly at rest, so the bias
    // stays as it was.
    if (std::abs((kf.still_accel_sum / n).norm() - kf.gravity) < 0.35) {
      kf.finger.bias = kf.still_gyro_sum / n;
      log::info(kOnlineKfTarget, "KF still-calib: b0 injected [{:.4f},{:.4f},{:.4f}] rad/s (n={})", kf.finger.bias[0],
                kf.finger.bias[1], kf.finger.bias[2], kf.still_count);
    }
    // Set whether or not the bias was accepted: one attempt per rest, and movement arms the next.
    kf.still_done = true;
  }
}

// Tracks the finger IMU against the palm through b_palm_emf; the relative rate when it ran.
std::optional<KfVec3> palm_alignment(OnlineFingerKf& kf, const KfVec3& a, const KfVec3& w) {
  if (!kf.palm_initialized || !kf.has_b_palm_emf || kf.has_b_palm_planted) return std::nullopt;
  const KfVec3& ap = kf.palm_accel;
  if (!kf.aligned) {
    if (!(a.norm() > 1e-6 && ap.norm() > 1e-6)) return std::nullopt;
    // The first alignment turns the finger's acceleration direction onto the palm's; the heading
    // about that direction stays undetermined.
    const KfVec3 u = a / a.norm();
    const KfVec3 v = kf.b_palm_emf * ap / ap.norm();
    const KfVec3 axis = u.cross(v);
    const double n = axis.norm();
    kf.r_align = n > kMachineEps
                     ? KfMat3(Eigen::AngleAxisd(std::acos(std::clamp(u.dot(v), -1.0, 1.0)), axis / n))
                     : KfMat3::Identity();
    kf.aligned = true;
  }
  // The palm's rate is carried into the finger IMU's frame before subtracting, which is why the
  // increment below multiplies on the right.
  const KfVec3 w_rel =
      (w - kf.finger.bias) - kf.r_align.transpose() * kf.b_palm_emf * (kf.palm_gyro - kf.palm.bias);
  kf.r_align = kf.r_align * kf_exp(w_rel * kf.dt);
  const double an = a.norm(), apn = ap.norm();
  // Acceleration shows the gravity direction only while both magnitudes are near gravity. The
  // error is in the palm-side frame, so its correction multiplies on the left, closing about half
  // of it per second.
  if (std::abs(an - kf.gravity) < 1.5 && std::abs(apn - kf.gravity) < 1.5) {
    const KfVec3 e = (kf.r_align * a / an).cross(kf.b_palm_emf * ap / apn);
    kf.r_align = kf_exp(e * (kf.dt / 2)) * kf.r_align;
  }
  ++kf.reortho_counter;
  // Every 256th step removes the rounding error that repeated products build up in the matrix.
  if ((kf.reortho_counter & 0xFFu) == 0) kf.r_align = kf_nearest_rotation(kf.r_align, kf.r_align);
  return w_rel;
}

void blend_progress(OnlineFingerKf& kf, const KfMat3& r_rel) {
  if (!kf.blending) return;
  const Eigen::AngleAxisd e(KfMat3(r_rel * kf.blend_ref.transpose()));
  // The reference stays put until the step is large enough, so slow motion still counts while
  // jitter does not: three 0.2° turns the same way count as 0.6° at the third. With a 30° total,
  // 15° gives a progress of 0.5.
  if (!(e.angle() >= kf.blend_min_step)) return;
  kf.blend_accum += e.angle();
  kf.blend_ref = r_rel;
  kf.blend_progress = std::min(1.0, kf.blend_accum / kf.blend_total);
}

}  // namespace

void imu_orientation_init(ImuOrientationFilter& f, const KfVec3& accel) {
  const double n = accel.norm();
  if (n <= 1e-6) return;
  const KfVec3 u = accel / (n + 1e-12);
  const KfVec3 v = KfVec3(0, 0, 1) / (1 + 1e-12);
  const double d = u.dot(v);
  if (d > 0.999999) {
    f.q = {1, 0, 0, 0};
  } else if (d < -0.999999) {
    // For opposite vectors the cross product vanishes, so a half turn about an axis perpendicular
    // to u is used; the second choice covers u along x.
    KfVec3 axis(0, -u.z(), u.y());
    if (axis.norm() < 1e-6) axis = KfVec3(u.z(), 0, -u.x());
    axis.normalize();
    f.q = {0, axis.x(), axis.y(), axis.z()};
  } else {
    // Half-angle form: s/2 is the cosine of half the angle. An acceleration along x gives d = 0, s
    // = √2 and q = (0.707, 0, -0.707, 0).
    const double s = std::sqrt(2 * (1 + d));
    const KfVec3 c = u.cross(v) / s;
    f.q = {s / 2, c.x(), c.y(), c.z()};
  }
}

void imu_orientation_update(ImuOrientationFilter& f, const KfVec3& gyro, const KfVec3& accel, double dt) {
  KfVec3 wc = gyro - f.bias;
  const double an = accel.norm();
  if (an > 1e-6) {
    const KfVec3 a_hat = accel / an;
    const KfVec3 up = quat_wxyz_to_rotation(f.q).transpose() * KfVec3(0, 0, 1);
    // The error between measured and predicted up, in the sensor frame. It steers both the rate
    // and, more slowly, the bias; a heading error does not show in it.
    const KfVec3 e = a_hat.cross(up);
    double w = 0;
    if (f.rest_gated) {
      const bool resting = (gyro - f.bias).norm() <= f.rest_gyro_threshold &&
                           std::abs(an - f.gravity) <= f.rest_accel_tolerance;
      // A single sample that is not at rest restarts the wait, and until it has elapsed neither
      // attitude nor bias is corrected.
      f.rest_time = resting ? f.rest_time + dt : 0;
      w = f.rest_time >= f.rest_duration ? 1 : 0;
    } else {
      const double r = (an - f.gravity) / (f.gravity * f.accel_tolerance);
      // The weight falls smoothly as the magnitude leaves gravity: 15% off, with the default
      // tolerance, gives r = 1 and a weight of 0.5.
      w = 1 / (1 + r * r);
    }
    f.bias -= f.ki * dt * w * e;
    wc += f.kp * w * e;
  }
  if (!f.exact_integration) {
    const KfQuatWxyz d = quat_mul(f.q, {0, wc.x(), wc.y(), wc.z()});
    for (std::size_t i = 0; i < 4; ++i) f.q[i] += dt / 2 * d[i];
  } else {
    const KfVec3 prev = f.prev_gyro.value_or(gyro);
    // Replaces the current gyroscope sample by the mean of the last two and keeps the bias and
    // gravity corrections already in wc.
    const KfVec3 wm = wc + (prev - gyro) / 2;
    const double n = wm.norm();
    if (n * dt > 1e-12) {
      const KfVec3 axis = wm / n * std::sin(n * dt / 2);
      f.q = quat_mul(f.q, {std::cos(n * dt / 2), axis.x(), axis.y(), axis.z()});
    } else {
      f.q = quat_mul(f.q, {1, wm.x() * dt / 2, wm.y() * dt / 2, wm.z() * dt / 2});
    }
  }
  normalize(f.q);
  f.prev_gyro = gyro;
}

KfMat3 quat_wxyz_to_rotation(const KfQuatWxyz& q) {
  // The floor avoids a division by zero; a zero quaternion then yields the identity.
  const double n = std::max(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]), 1e-12);
  const double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
  KfMat3 r;
  r << 1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),  //
      2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),   //
      2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y);
  return r;
}

KfMat3 quat_xyzw_to_rotation(const std::array<double, 4>& q) { return quat_wxyz_to_rotation({q[3], q[0], q[1], q[2]}); }

// The result lies in [-π, π): 3.5 becomes -2.783, and π itself becomes -π. fmod keeps the sign of
// its dividend, hence the extra turn for negative values.
double kf_wrap(double t) {
  double m = std::fmod(t + kPi, 2 * kPi);
  if (m < 0) m += 2 * kPi;
  return m - kPi;
}

KfMat3 kf_rot_x(double t) {
  const double c = std::cos(t), s = std::sin(t);
  return (KfMat3() << 1, 0, 0, 0, c, -s, 0, s, c).finished();
}
KfMat3 kf_rot_y(double t) {
  const double c = std::cos(t), s = std::sin(t);
  return (KfMat3() << c, 0, s, 0, 1, 0, -s, 0, c).finished();
}
KfMat3 kf_rot_z(double t) {
  const double c = std::cos(t), s = std::sin(t);
  return (KfMat3() << c, -s, 0, s, c, 0, 0, 0, 1).finished();
}

KfMat3 kf_segment_rotation(double q0, double q1, double q2, double q3) {
  static const KfMat3 rx90 = (KfMat3() << 1, 0, 0, 0, 0, -1, 0, 1, 0).finished();
  // The three flexions turn about parallel axes, so they add up to one angle.
  return kf_rot_z(q0) * rx90 * kf_rot_z(q1 + q2 + q3);
}

KfMat3 kf_exp(const KfVec3& v) {
  const double t = v.norm();
  if (!(t > 0)) return KfMat3::Identity();
  return Eigen::AngleAxisd(t, v / t).toRotationMatrix();
}

std::optional<std::pair<KfVec3, double>> kf_axis_angle(const KfMat3& r) {
  const double alpha = std::acos(std::clamp((r.trace() - 1) / 2, -1.0, 1.0));
  if (alpha < 1e-6) return std::nullopt;
  const KfVec3 axis(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
  // This norm is 2·sin(alpha), so it vanishes near a half turn as well, where the axis cannot be
  // read from these differences.
  const double n = axis.norm();
  if (n < 1e-9) return std::nullopt;
  return std::pair{KfVec3(axis / n), alpha};
}

KfMat3 kf_nearest_rotation(const KfMat3& m, const KfMat3& start) {
  Eigen::Quaterniond q(start);
  q.normalize();
  for (int iter = 0; iter < 32; ++iter) {
    const KfMat3 r = q.toRotationMatrix();
    // The small rotation that brings the columns of r closer to those of m; 1e-9 keeps the divisor
    // above zero.
    const KfVec3 omega =
        (r.col(0).cross(m.col(0)) + r.col(1).cross(m.col(1)) + r.col(2).cross(m.col(2))) /
        (std::abs(r.col(0).dot(m.col(0)) + r.col(1).dot(m.col(1)) + r.col(2).dot(m.col(2))) + 1e-9);
    const double w = omega.norm();
    // The negated test also stops on a not-a-number correction, before it reaches q.
    if (!(w >= 1e-12)) break;
    q = Eigen::Quaterniond(Eigen::AngleAxisd(w, omega / w)) * q;
    q.normalize();
  }
  return q.toRotationMatrix();
}

OnlineFingerKf online_kf_new(double dt) { return online_kf_with_config(OnlineKfConfig{}, dt); }

OnlineFingerKf online_kf_with_config(const OnlineKfConfig& config, double dt) {
  OnlineFingerKf kf;
  kf.config = config;
  kf.dt = dt;
  // Abduction starts well known, at 0.01 rad, and the flexions loosely, at 0.5 rad.
  kf.p.diagonal() << 1e-4, 0.25, 0.25, 1, 1, 1, 5, 5, 5;
  for (int i = 0; i < 3; ++i) {
    kf.f(i, i + 3) = dt;
    kf.f(i + 3, i + 6) = dt;
    kf.f(i, i + 6) = dt * dt / 2;
  }
  const double dt2 = dt * dt, dt3 = dt2 * dt, dt4 = dt3 * dt, dt5 = dt4 * dt;
  // Covariance that white jerk builds up over dt in angle, rate and acceleration; the three angles
  // receive independent noise.
  const double b[3][3] = {{dt5 / 20, dt4 / 8, dt3 / 6}, {dt4 / 8, dt3 / 3, dt2 / 2}, {dt3 / 6, dt2 / 2, dt}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) kf.q(3 * r + k, 3 * c + k) = config.jerk_noise * b[r][c];
    }
  }
  const double a2 = config.angle_sigma * config.angle_sigma;
  const double g2 = config.gyro_sigma * config.gyro_sigma;
  const double c2 = config.accel_sigma * config.accel_sigma;
  kf.r.diagonal() << a2, a2, g2, g2, g2, c2, c2, c2;
  // α = 1, β = 2, κ = 0 for n = 9: λ = 0.
  kf.wm.setConstant(1.0 / 18);
  kf.wc.setConstant(1.0 / 18);
  // The centre point has no weight in the mean, λ/(n + λ) = 0, and 1 - α² + β = 2 in the
  // covariance; the other 18 weights sum to 1.
  kf.wm[0] = 0;
  kf.wc[0] = 2;
  kf.spread = 9.0;
  for (ImuOrientationFilter* f : {&kf.finger, &kf.palm}) {
    // The attitude step reads these copies, not kf.config.
    f->rest_gated = config.rest_gated_attitude;
    f->exact_integration = config.exact_attitude_integration;
  }
  kf.psi = config.coupling_default;
  kf.psi_emf = config.coupling_default;
  return kf;
}

void online_kf_update_palm(OnlineFingerKf& kf, const std::array<double, 3>& accel,
                           const std::array<double, 3>& gyro) {
  if (!finite(accel) || !finite(gyro)) return;
  const KfVec3 a = vec(accel), w = vec(gyro);
  if (!kf.palm_initialized) {
    imu_orientation_init(kf.palm, a);
    kf.palm_initialized = true;
  }
  kf.palm_accel = a;
  kf.palm_gyro = w;
  // Integrates over the filter's dt, so the palm must be sampled at the same interval as the
  // finger.
  imu_orientation_update(kf.palm, w, a, kf.dt);
}

// Takes the best reference available: the planted alignment, then the gravity-tracked one, then
// the yaw offset. Without any of them the finger's own attitude stands in, which also contains the
// palm's motion.
KfMat3 online_kf_relative_rotation(const OnlineFingerKf& kf) {
  const KfMat3 rf = quat_wxyz_to_rotation(kf.finger.q);
  if (kf.palm_initialized && kf.planted_initialized) {
    return quat_wxyz_to_rotation(kf.palm.q).transpose() * kf.planted_x * rf;
  }
  if (kf.aligned) return kf.r_align;
  if (kf.palm_initialized && kf.yaw_ready) {
    return quat_wxyz_to_rotation(kf.palm.q).transpose() * kf_rot_z(kf.yaw_offset) * rf;
  }
  return rf;
}

void online_kf_update(OnlineFingerKf& kf, const std::array<double, 3>& accel, const std::array<double, 3>& gyro) {
  // One non-finite value would spread through the attitude and covariance and stay there.
  if (!finite(accel) || !finite(gyro)) return;
  const KfVec3 a = vec(accel), w = vec(gyro);
  ++kf.update_count;
  if (!kf.finger_initialized) {
    imu_orientation_init(kf.finger, a);
    kf.finger_initialized = true;
  }
  kf.finger_gyro_norm = w.norm();
  imu_orientation_update(kf.finger, w, a, kf.dt);

  const std::optional<KfVec3> w_rel = palm_alignment(kf, a, w);
  const KfMat3 rf = quat_wxyz_to_rotation(kf.finger.q);
  const KfMat3 r_rel = online_kf_relative_rotation(kf);

  KfVec8 z;
  // The segment in the anchored palm frame, compared with kf_segment_rotation: its third column is
  // (sin q0, -cos q0, 0) and its third row (sin Φ, cos Φ, 0), so the two atan2 calls recover
  // abduction and total flexion.
  const KfMat3 m = kf.c_anchor * r_rel * kf.r_dh_imu.transpose();
  z[0] = std::atan2(m(0, 2), -m(1, 2));
  z[1] = std::atan2(m(2, 0), m(2, 1));
  KfVec3 rel;
  if (w_rel) {
    rel = *w_rel;
  } else if (!kf.palm_initialized || !(kf.planted_initialized || kf.yaw_ready)) {
    rel = w;
  } else {
    rel = w - r_rel.transpose() * kf.palm_gyro;
  }
  z.segment<3>(2) = kf.r_dh_imu * rel;
  kf.rel_speed = rel.norm();
  // A sensor at rest reads gravity upwards, so subtracting it leaves the linear acceleration,
  // about zero at rest.
  z.tail<3>() = kf.r_dh_imu * (a - kf.gravity * rf.transpose() * KfVec3(0, 0, 1));

  kf.x = kf.f * kf.x;
  kf.p = KfMat9(kf.f.lazyProduct(kf.p)).lazyProduct(kf.f.transpose()) + kf.q;  // coefficient-based: see the UKF's
  // Rounding makes the product slightly asymmetric, and the update relies on a symmetric
  // covariance.
  kf.p = (kf.p + kf.p.transpose()) / 2;
  if (const double cap = kf.config.angle_variance_cap; cap > 0) {
    for (int i = 0; i < 3; ++i) {
      if (kf.p(i, i) > cap) {
        // Scaling the row and the column brings the variance exactly to the cap and keeps the
        // correlations: a variance of 4 with a cap of 1 gives k = 0.5.
        const double k = std::sqrt(cap / kf.p(i, i));
        kf.p.row(i) *= k;
        kf.p.col(i) *= k;
      }
    }
  }
  // Taken before the measurement so that the split-rate limit covers the update and the
  // projections together.
  const double d_pred = 1.5 * kf.x[1] - kf.x[2];
  if (const double k = kf.config.accel_noise_gain; k > 0) {
    const double c2 = kf.config.accel_sigma * kf.config.accel_sigma;
    // Strong movement makes the acceleration measurement count for less; the value is rebuilt each
    // step, so it does not accumulate.
    for (int i = 5; i < 8; ++i) kf.r(i, i) = z.tail<3>().squaredNorm() * k * k + c2;
  }
  if (!kf.emf_valid && kf.imu_measure) online_kf_unscented_update(kf, z);

  blend_progress(kf, r_rel);
  kf.still_time = w.norm() < 0.08 ? kf.still_time + kf.dt : 0;
  if (kf.config.joint_limits) apply_joint_limits(kf);
  if (kf.config.coupling) apply_coupling(kf);
  apply_split_rate_limit(kf, d_pred);
  if (kf.config.still_calibration) still_calibration(kf, a, w);
}

std::array<double, 5> online_kf_joint_angles(const OnlineFingerKf& kf) {
  // The state holds abduction first, the output MCP flexion: θa = 0.1, θm = 0.5, θp = 0.6 with
  // factors of -1 gives (-0.5, -0.1, -0.6, -0.3, 0).
  return {kf.x[1] * kf.s0, kf.x[0] * kf.s1, kf.x[2] * kf.s2, kf.x[2] / 2 * kf.s3, 0.0};
}

void online_kf_reset(OnlineFingerKf& kf) {
  // Starts from defaults and copies back what survives, so a field added to the struct is cleared
  // by a reset unless it is listed here.
  OnlineFingerKf fresh = online_kf_with_config(kf.config, kf.dt);
  fresh.r_dh_imu = kf.r_dh_imu;
  fresh.mount_from_params = kf.mount_from_params;
  fresh.b_palm = kf.b_palm;
  fresh.b_palm_emf = kf.b_palm_emf;
  fresh.has_b_palm_emf = kf.has_b_palm_emf;
  fresh.b_palm_planted = kf.b_palm_planted;
  fresh.has_b_palm_planted = kf.has_b_palm_planted;
  fresh.r_rx_imu = kf.r_rx_imu;
  fresh.has_r_rx_imu = kf.has_r_rx_imu;
  fresh.thumb = kf.thumb;
  fresh.has_thumb_geometry = kf.has_thumb_geometry;
  fresh.mirror = kf.mirror;
  fresh.s0 = kf.s0;
  fresh.s1 = kf.s1;
  fresh.s2 = kf.s2;
  fresh.s3 = kf.s3;
  fresh.blend_min_step = kf.blend_min_step;
  fresh.blend_total = kf.blend_total;
  kf = fresh;
}

}  // namespace zarn::sdk::algorithms
