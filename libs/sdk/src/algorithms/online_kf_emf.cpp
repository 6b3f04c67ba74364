// The EMF side of the online finger filter: corrections of the angle states toward the EMF angles, the anchor that
// ties the IMU measurement to the EMF pose, the learned coupling and heading offset, the planted alignment, the
// blend after an outage, and the thumb's analytic inverse kinematics.
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "algorithms/online_kf.hpp"

namespace zarn::sdk::algorithms {
namespace {

// Corrects the first three filter states from EMF angles or a thumb tip. Finger angles are divided
// by the joint scales and a tip goes through inverse kinematics; both meet in
// online_kf_emf_update, which refreshes coupling and mount, applies a running blend, rewrites
// c_anchor and ends in the angle correction. The planted calls steer planted_x, whose first value
// also rewrites c_anchor. A blend is armed by online_kf_begin_blend, moved on by
// online_kf_advance_blend and ended by the first EMF update after full progress.
constexpr double kPi = std::numbers::pi;

bool finite4(double a, double b, double c, double d) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

// Learns the heading between the palm's and the finger's attitude filters from matching turns of the palm and of
// the EMF-derived hand frame.
void learn_yaw_offset(OnlineFingerKf& kf, double theta_a, double phi) {
  const KfMat3 a = kf_segment_rotation(theta_a, phi, 0, 0) * kf.r_dh_imu *
                   quat_wxyz_to_rotation(kf.finger.q).transpose();
  const KfMat3 p = quat_wxyz_to_rotation(kf.palm.q);
  if (kf.snapshot) {
    const auto& [a_prev, p_prev] = *kf.snapshot;
    const auto e1 = kf_axis_angle(p * p_prev.transpose());
    // a maps world to hand while p maps palm to world, so a is transposed to get both turns in
    // world axes; the axes then differ by the heading.
    const auto e2 = kf_axis_angle(a.transpose() * a_prev);
    if (e1 && e2) {
      const auto& [n1, a1] = *e1;
      const auto& [n2, a2] = *e2;
      // The heading is read from the axis's x and y, so near-vertical axes are useless. For a palm
      // turn of 0.5 rad the other must lie between 0.4 and 0.6.
      if (a1 > 0.026 && std::hypot(n1.x(), n1.y()) > 0.35 && std::hypot(n2.x(), n2.y()) > 0.35 &&
          std::abs(a2 - a1) < 0.2 * a1) {
        double delta = kf_wrap(std::atan2(n1.y(), n1.x()) - std::atan2(n2.y(), n2.x()));
        // The first sample is taken whole, later ones by a fifth of the wrapped difference: from
        // 3.1 toward -3.1 the step is about +0.017, across π, not back through zero.
        if (kf.yaw_count >= 0.5) delta = kf_wrap(kf.yaw_offset + 0.2 * kf_wrap(delta - kf.yaw_offset));
        kf.yaw_offset = delta;
        kf.yaw_count += 1;
        if (kf.yaw_count >= 5) kf.yaw_ready = true;
      }
    }
  }
  ++kf.emf_calls;
  // Replaced after the comparison, on calls 1, 26, 51 and so on, so turns span 1 to 25 calls.
  if (kf.emf_calls % 25 == 1) kf.snapshot = std::pair{a, p};
}

bool planted_inputs(const OnlineFingerKf& kf) {
  return kf.has_b_palm_planted && kf.has_r_rx_imu && kf.palm_initialized;
}

// X* of an EMF receiver orientation (x, y, z, w).
KfMat3 planted_target(const OnlineFingerKf& kf, const std::array<double, 4>& quat_xyzw) {
  return quat_wxyz_to_rotation(kf.palm.q) * kf.b_palm_planted.transpose() * quat_xyzw_to_rotation(quat_xyzw) *
         kf.r_rx_imu * quat_wxyz_to_rotation(kf.finger.q).transpose();
}

// The first X changes what the relative rotation is (the finger's own attitude before, the finger against the palm
// after): an anchor taken before it is carried over, so that the IMU measurement goes on from where it was. Kept
// as it was, the anchor ties the new rotation to the old one's angles, tens of degrees off.
void initialise_planted(OnlineFingerKf& kf, const KfMat3& target) {
  const KfMat3 before = online_kf_relative_rotation(kf);
  kf.planted_x = target;
  kf.planted_initialized = true;
  if (kf.emf_used) kf.c_anchor = kf.c_anchor * before * online_kf_relative_rotation(kf).transpose();
}

}  // namespace

void online_kf_emf_update_finger(OnlineFingerKf& kf, double mcp, double abduction, double pip, double dip) {
  if (!finite4(mcp, abduction, pip, dip)) return;
  const double theta_m = mcp / kf.s0;
  // PIP and DIP both feed phi, and theta_p is recovered from it. With unit scales, MCP 0.2, PIP
  // 0.4 and DIP 0.5 give phi 1.1 and theta_p 0.6.
  const double phi = dip / kf.s3 + pip / kf.s2 + theta_m;
  const double theta_a = abduction / kf.s1;
  online_kf_emf_update(kf, theta_a, theta_m, (phi - theta_m) / 1.5, phi);
}

void online_kf_emf_update_thumb(OnlineFingerKf& kf, const std::array<double, 3>& tip) {
  const auto angles = thumb_angles_from_tip(kf, tip);
  if (!angles) return;
  const auto [theta_a, theta_m, theta_p] = *angles;
  online_kf_emf_update(kf, theta_a, theta_m, theta_p, theta_m + 1.5 * theta_p);
}

void online_kf_emf_update(OnlineFingerKf& kf, double theta_a, double theta_m, double theta_p, double phi) {
  if (kf.palm_initialized && !kf.aligned && !(kf.has_b_palm_planted && kf.has_r_rx_imu)) {
    learn_yaw_offset(kf, theta_a, phi);
  }
  const OnlineKfConfig& c = kf.config;
  // Near a straight finger the ratio of the two angles is mostly noise, so the last psi_emf stays.
  // Folding by π gives extension the same coupling as flexion: (-0.3, -0.3) becomes π/4, like
  // (0.3, 0.3).
  if (std::hypot(theta_m, theta_p) > 0.17) {
    double psi = std::atan2(theta_p, theta_m);
    if (psi > kPi / 2) {
      psi -= kPi;
    } else if (psi < -kPi / 2) {
      psi += kPi;
    }
    kf.psi_emf = std::clamp(psi, c.coupling_min, c.coupling_max);
    kf.psi_emf_valid = true;
  }
  // Must run before c_anchor is rewritten. Outside a blend the rewrite then reproduces the old
  // anchor, so the mount takes up the disagreement; with a fixed mount or a fast finger the anchor
  // does.
  if (!kf.mount_from_params && kf.finger_gyro_norm < 1.5) {
    kf.r_dh_imu = kf_segment_rotation(theta_a, phi, 0, 0).transpose() * kf.c_anchor * online_kf_relative_rotation(kf);
  }
  // Captured once, from the unblended EMF angles, then faded out: state flexion 1.0 against EMF
  // 0.6 leaves 0.4, so at progress 0.25 the angle used is 0.6 + 0.75 · 0.4 = 0.9.
  if (kf.blending && kf.capture_pending) {
    kf.blend_abd_offset = kf_wrap(kf.x[0] - theta_a);
    kf.blend_flex_offset = (kf.x[1] + 1.5 * kf.x[2]) - phi;
    kf.capture_pending = false;
  }
  if (kf.blending) {
    if (kf.blend_progress >= 1) {
      kf.blending = false;
    } else {
      const double k = 1 - kf.blend_progress;
      theta_a = kf_wrap(theta_a + k * kf.blend_abd_offset);
      phi += k * kf.blend_flex_offset;
    }
  }
  kf.c_anchor =
      kf_segment_rotation(theta_a, phi, 0, 0) * kf.r_dh_imu * online_kf_relative_rotation(kf).transpose();
  // Splits phi along the filter's coupling psi, not the measured theta_m and theta_p, keeping
  // theta_m + 1.5·theta_p = phi. At psi = π/4 and phi = 1 both get 0.4.
  const double cs = std::cos(kf.psi), sn = std::sin(kf.psi);
  const double d = 1.5 * sn + cs;
  online_kf_emf_angle_correction(kf, phi * cs / d * kf.s0, theta_a * kf.s1, phi * sn / d * kf.s2, 0.005);
  kf.emf_used = true;
}

void online_kf_emf_angle_correction(OnlineFingerKf& kf, double theta_m_scaled, double theta_a_scaled,
                                    double theta_p_scaled, double sigma) {
  // A Kalman update measuring the first three states directly; the 9×3 gain also moves the rates
  // and accelerations through their covariance. A lone variance of 1e-4 with sigma 0.005 gives a
  // gain of 0.8.
  const KfMat3 s = kf.p.topLeftCorner<3, 3>() + sigma * sigma * KfMat3::Identity();
  const double det = s.determinant();
  if (det == 0.0) return;
  const Eigen::Matrix<double, 9, 3> k = kf.p.leftCols<3>() * s.inverse();
  const KfVec3 y(kf_wrap(theta_a_scaled / kf.s1 - kf.x[0]), theta_m_scaled / kf.s0 - kf.x[1],
                 theta_p_scaled / kf.s2 - kf.x[2]);
  kf.x += k * y;
  kf.p -= k * kf.p.topRows<3>();
  kf.p = (kf.p + kf.p.transpose()) / 2;
}

void online_kf_planted_align(OnlineFingerKf& kf, const std::array<double, 4>& quat_xyzw, double confidence) {
  // The negated comparisons also reject NaN.
  if (!(confidence >= 0.85) || !planted_inputs(kf) || !(kf.finger_gyro_norm <= 1.5) || !(kf.palm_gyro.norm() <= 1.5)) {
    return;
  }
  const KfMat3 target = planted_target(kf, quat_xyzw);
  if (!kf.planted_initialized) {
    initialise_planted(kf, target);
  } else if (const auto e = kf_axis_angle(target * kf.planted_x.transpose())) {
    // Each call closes 0.5% of the remaining angle: 0.2 rad off moves planted_x by 0.001 rad.
    kf.planted_x = kf_exp(e->first * (e->second * 0.005)) * kf.planted_x;
  }
  kf.planted_count += 1;
}

void online_kf_planted_init(OnlineFingerKf& kf, const std::array<double, 4>& quat_xyzw) {
  if (kf.planted_initialized || !planted_inputs(kf)) return;
  const KfMat3 target = planted_target(kf, quat_xyzw);
  if (!target.allFinite()) return;
  initialise_planted(kf, target);
  kf.planted_count += 1;
}

void online_kf_begin_blend(OnlineFingerKf& kf, double min_step, double total) {
  kf.blending = true;
  kf.capture_pending = true;
  kf.blend_progress = 0;
  // A NaN fails both comparisons and gets the floor value.
  kf.blend_min_step = min_step > 0 ? min_step : 0;
  kf.blend_total = total > 1e-4 ? total : 1e-4;
  kf.blend_ref = online_kf_relative_rotation(kf);
  kf.blend_accum = 0;
}

void online_kf_advance_blend(OnlineFingerKf& kf, double elapsed, double duration) {
  if (!kf.blending || !(elapsed > 0) || !std::isfinite(elapsed)) return;
  kf.blend_progress = std::min(1.0, kf.blend_progress + elapsed / std::max(duration, 0.001));
  kf.blend_accum = kf.blend_progress * kf.blend_total;
}

void online_kf_set_thumb_geometry(OnlineFingerKf& kf, const std::array<double, 3>& rpy, double l0, double l1,
                                  double l2, const std::array<double, 3>& origin) {
  if (!(l0 > 1e-4 && l1 > 1e-4 && l2 > 1e-4)) return;
  kf.thumb.base = kf_rot_z(rpy[2]) * kf_rot_y(rpy[1]) * kf_rot_x(rpy[0]);
  kf.thumb.l0 = l0;
  kf.thumb.l1 = l1;
  kf.thumb.l2 = l2;
  kf.thumb.origin = KfVec3(origin[0], origin[1], origin[2]);
  kf.has_thumb_geometry = true;
}

ThumbIkAngles thumb_ik(const KfVec3& v, double l0, double l1, double l2) {
  const auto planar = [&](double b) {
    return std::pair{l1 * std::sin(b) + l2 * std::sin(1.5 * b), -l0 - l1 * std::cos(b) - l2 * std::cos(1.5 * b)};
  };
  const auto reach = [&](double b) {
    const auto [x, y] = planar(b);
    return std::hypot(x, y);
  };
  // An unreachable tip is pulled to the nearest reachable distance. The bisection relies on the
  // reach falling as the bend grows; 40 halvings of 2.4 rad leave about 2e-12.
  const double r = std::min(std::max(v.norm(), reach(2.4)), reach(0));
  double lo = 0, hi = 2.4;
  for (int i = 0; i < 40; ++i) {
    const double mid = (lo + hi) / 2;
    if (reach(mid) > r) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const double beta = -(lo + hi) / 2;
  const auto [x, y] = planar(beta);
  const double rho = std::sqrt(std::max(v.x() * v.x() + v.z() * v.z(), 0.0));
  // The first angle is the target's direction in the bending plane less that of the bent chain,
  // the second the swing about y. A tip straight down -z at full length gives zeros.
  return {kf_wrap(std::atan2(-rho, v.y()) - std::atan2(y, x)), std::atan2(-rho * v.x(), -rho * v.z()), beta};
}

std::optional<std::array<double, 3>> thumb_angles_from_tip(const OnlineFingerKf& kf, const std::array<double, 3>& tip) {
  if (!kf.has_thumb_geometry) return std::nullopt;
  KfVec3 v = kf.thumb.base.transpose() * (KfVec3(tip[0], tip[1], tip[2]) - kf.thumb.origin);
  // Mirroring y reverses rotations about x but not about y, so the two flexion angles change sign
  // afterwards and the abduction does not.
  if (kf.mirror) v.y() = -v.y();
  const ThumbIkAngles ik = thumb_ik(v, kf.thumb.l0, kf.thumb.l1, kf.thumb.l2);
  double theta_m = ik.first / kf.s0, theta_p = ik.third / kf.s2;
  if (kf.mirror) {
    theta_m = -theta_m;
    theta_p = -theta_p;
  }
  return std::array{ik.second / kf.s1, theta_m, theta_p};
}

std::optional<std::array<double, 3>> online_kf_thumb_tip(const OnlineFingerKf& kf) {
  if (!kf.has_thumb_geometry) return std::nullopt;
  const ThumbGeometry& g = kf.thumb;
  const KfMat3 t1 = g.base * kf_rot_y(kf.x[0] * kf.s1);
  const KfMat3 t2 = t1 * kf_rot_x(kf.x[1] * kf.s0);
  const KfMat3 t3 = t2 * kf_rot_x(kf.x[2] * kf.s2);
  // The last joint adds half of x[2], matching the 1.5·b of thumb_ik when s2 equals s3.
  const KfMat3 t4 = t3 * kf_rot_x(0.5 * kf.x[2] * kf.s3);
  const KfVec3 tip = g.origin + t2 * KfVec3(0, 0, -g.l0) + t3 * KfVec3(0, 0, -g.l1) + t4 * KfVec3(0, 0, -g.l2);
  return std::array{tip.x(), tip.y(), tip.z()};
}

}  // namespace zarn::sdk::algorithms
