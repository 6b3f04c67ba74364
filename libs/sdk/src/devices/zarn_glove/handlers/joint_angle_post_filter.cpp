/*
 * Turns one finger's IK and filter angles into output angles, and decides from EMF confidence
 * whether the EMF counts. For each frame the caller runs the gate, refreshes the geometry, then
 * calls one of the two post filters, which pass the IK angles through, hold, or blend back.
 * PostFilterState carries the finger between frames: each post filter call ends in finish(), whose
 * stored output is where the next hold or blend-back starts. The thumb's hold solves for a tip
 * position through finger_fk, so geometry must be valid first.
 */
#include "devices/zarn_glove/handlers/joint_angle_post_filter.hpp"

#include <algorithm>
#include <cmath>

namespace zarn::sdk::glove {
namespace {

constexpr double kDeg = std::numbers::pi / 180;
constexpr double kUsableConfidence = 0.85;
constexpr double kDropRate = 0.15;      // per second
constexpr double kRecoveryTime = 0.4;   // s
constexpr double kRecoveryRate = 0.3;   // per second
// Weight per frame, not per second: the average spans roughly 100 frames, about 0.8 s at 120 Hz.
constexpr double kSmoothing = 0.99;

Mat3d rot_x(double t) {
  const double c = std::cos(t), s = std::sin(t);
  return (Mat3d() << 1, 0, 0, 0, c, -s, 0, s, c).finished();
}
Mat3d rot_y(double t) {
  const double c = std::cos(t), s = std::sin(t);
  return (Mat3d() << c, 0, s, 0, 1, 0, -s, 0, c).finished();
}
Mat3d rot_z(double t) {
  const double c = std::cos(t), s = std::sin(t);
  return (Mat3d() << c, -s, 0, s, c, 0, 0, 0, 1).finished();
}

Vec3d tip_of(const PostFilterState& s, const Angles5& a) { return finger_fk(s, a).positions[3]; }

// Usable again: the output starts where the hold left it and moves to the IK angles as the KF blend progresses.
Angles5 blend_back(PostFilterState& s, const Angles5& e, double x) {
  // Runs once, on the first usable frame after a hold. With a last output of 0.5 and an IK angle
  // of 0.2 the offset is 0.3; at x = 0.25 the output is 0.2 + 0.75 * 0.3 = 0.425.
  if (s.hold) {
    s.hold = false;
    if (s.has_last) {
      for (std::size_t i = 0; i < 5; ++i) {
        s.offsets[i] = std::clamp(wrap_angle(s.last_out[i] - e[i]), -s.max_offset, s.max_offset);
      }
      s.blend_back = true;
    }
  }
  Angles5 o = e;
  if (s.blend_back) {
    const double g = 1 - std::clamp(x, 0.0, 1.0);
    if (g <= 0) {
      s.blend_back = false;
    } else {
      for (std::size_t i = 0; i < 5; ++i) o[i] = e[i] + g * s.offsets[i];
    }
  }
  return o;
}

Angles5 finish(PostFilterState& s, const Angles5& o, const Angles5& kf_reference) {
  s.last_out = o;
  s.last_kf = kf_reference;
  s.has_last = true;
  return o;
}

struct ThumbLimits {
  double lo1, hi1, lo3, hi3, lo4, hi4;
};

// A right (mirror-flagged) thumb flexes the other way: each side keeps its own range and never cuts the hold base.
ThumbLimits thumb_limits(const PostFilterState& s) {
  // Limits stretch to the hold base so that the first held frame does not jump: a mirrored base[1]
  // of -70° lowers lo1 from -60° to -70°.
  const Angles5& b = s.hold_base;
  if (s.mirror) {
    return {std::min(b[1], -60 * kDeg), 90 * kDeg,  std::min(b[3], -15 * kDeg),
            100 * kDeg,                 std::min(b[4], -15 * kDeg), 100 * kDeg};
  }
  return {-90 * kDeg, std::max(b[1], 60 * kDeg), -100 * kDeg, std::max(b[3], 15 * kDeg), -100 * kDeg,
          std::max(b[4], 15 * kDeg)};
}

// Moves joints 0, 1 and 2 so that the thumb tip reaches `target`; joints 3 and 4 stay.
void reach_tip(const PostFilterState& s, Angles5& a, const Vec3d& target, const ThumbLimits& lim) {
  constexpr double kStep = 1e-5;
  for (int it = 0; it < 20; ++it) {
    const Vec3d tip = tip_of(s, a);
    const Vec3d r = target - tip;
    if (r.norm() < 1e-4) return;
    Mat3d j;
    for (int c = 0; c < 3; ++c) {
      Angles5 moved = a;
      moved[static_cast<std::size_t>(c)] += kStep;
      j.col(c) = (tip_of(s, moved) - tip) / kStep;
    }
    Vec3d step;
    for (int pass = 0; pass < 2; ++pass) {
      // The damping bounds the step where the thumb is nearly singular: a singular value of 0.001
      // m/rad gets a gain near 10 instead of 1000.
      const auto inv = cofactor_inverse(j * j.transpose() + 1e-4 * Mat3d::Identity());
      if (!inv) return;
      step = j.transpose() * (*inv) * r;
      const bool pushes_past = (step[1] > 0 && a[1] >= lim.hi1 - 1e-9) || (step[1] < 0 && a[1] <= lim.lo1 + 1e-9);
      if (!pushes_past) break;
      // Joint 1 is at its limit, so the second pass solves again with joints 0 and 2 alone.
      j.col(1).setZero();
    }
    const double largest = step.cwiseAbs().maxCoeff();
    // Scales all three joints together, which keeps the step's direction.
    if (largest > 0.3) step *= 0.3 / largest;
    for (std::size_t c = 0; c < 3; ++c) a[c] += step[static_cast<Eigen::Index>(c)];
    a[1] = std::clamp(a[1], lim.lo1, lim.hi1);
  }
}

}  // namespace

// `dt` must be positive. One fall from 1.0 to 0.86 in 1/120 s is a rate of -16.8, smoothed from 0
// to -0.168, which closes the gate although 0.86 is still above the threshold.
bool emf_gate(EmfGate& g, double c, double dt) {
  const double rate = g.has_last ? (c - g.last) / dt : 0.0;
  g.smoothed_rate = (1 - kSmoothing) * rate + kSmoothing * g.smoothed_rate;
  g.last = c;
  g.has_last = true;
  if (g.usable) {
    g.recovery = 0;
    g.usable = c >= kUsableConfidence && !(g.smoothed_rate < -kDropRate);
  } else {
    if (c >= kUsableConfidence && std::abs(g.smoothed_rate) < kRecoveryRate) {
      g.recovery += dt;
    } else {
      g.recovery = 0;
    }
    g.usable = g.recovery >= kRecoveryTime;
  }
  return g.usable;
}

PostFilterState post_filter_new(bool thumb, bool mirror) {
  PostFilterState s;
  s.thumb = thumb;
  s.mirror = mirror;
  return s;
}

void update_finger_geometry(PostFilterState& s, const Vec3d& p0, const Vec3d& p1, const Vec3d& p2, const Vec3d& p3) {
  const double l0 = (p1 - p0).norm(), l1 = (p2 - p1).norm(), l2 = (p3 - p2).norm();
  // Written as a negated test so that NaN lengths are refused too; the previous geometry then
  // stays in use.
  if (!(l0 > 1e-4 && l1 > 1e-4 && l2 > 1e-4)) return;
  s.origin = p0;
  s.lengths = {l0, l1, l2};
  s.geometry_valid = true;
}

// At zero angles the finger points along -z, and a positive rot_x swings it towards +y. Rotations
// accumulate from base to tip.
FingerFk finger_fk(const PostFilterState& s, const Angles5& a) {
  FingerFk out;
  Mat3d r1;
  Mat3d r2;
  Mat3d r3;
  if (s.thumb) {
    r1 = rot_z(a[0]) * rot_x(a[1]) * rot_y(a[2]);
    r2 = r1 * rot_x(a[3]);
    r3 = r2 * rot_x(a[4]);
  } else {
    r1 = rot_x(a[0]) * rot_y(a[1]);
    r2 = r1 * rot_x(a[2]);
    r3 = r2 * rot_x(a[3]);
  }
  out.rotations = {r1, r2, r3};
  out.positions[0] = s.origin;
  out.positions[1] = out.positions[0] + r1 * Vec3d(0, 0, -s.lengths[0]);
  out.positions[2] = out.positions[1] + r2 * Vec3d(0, 0, -s.lengths[1]);
  out.positions[3] = out.positions[2] + r3 * Vec3d(0, 0, -s.lengths[2]);
  return out;
}

double wrap_angle(double t) {
  constexpr double kTwoPi = 2 * std::numbers::pi;
  double m = std::fmod(t + std::numbers::pi, kTwoPi);
  // fmod keeps the sign of its dividend. The result lies in [-π, π): 3.5 becomes about -2.78.
  if (m < 0) m += kTwoPi;
  return m - std::numbers::pi;
}

Angles5 post_filter_finger(PostFilterState& s, const Angles5& e, const Angles5& q, bool emf_used, bool usable,
                           double x) {
  const Angles5 a = s.thumb ? Angles5{0, q[0], q[1], q[2], q[3]} : Angles5{q[0], q[1], q[2], q[3], 0};
  Angles5 o = e;
  if (!emf_used) {
    s.hold = false;
    s.blend_back = false;
  } else if (usable) {
    o = blend_back(s, e, x);
  } else {
    if (!s.hold) {
      s.hold = true;
      s.blend_back = false;
      s.hold_base = s.has_last ? s.last_out : e;
      // Both bases come from the same earlier frame, so motion since then is kept.
      s.kf_base = s.has_last ? s.last_kf : a;
    }
    // Only the KF's change counts, not its offset from the IK: base 0.50 with the KF going from
    // 0.62 to 0.72 gives 0.60.
    for (std::size_t i = 0; i < 5; ++i) o[i] = s.hold_base[i] + wrap_angle(a[i] - s.kf_base[i]);
  }
  return finish(s, o, a);
}

Angles5 post_filter_thumb(PostFilterState& s, const Angles5& e, const Angles5& q, bool emf_used, bool usable, double x,
                          const std::optional<Vec3d>& tau) {
  const Angles5 a{0, q[0], q[1], q[2], q[3]};
  Angles5 o = e;
  if (!emf_used || !tau || !s.geometry_valid) {
    s.hold = false;
    s.blend_back = false;
  } else if (usable) {
    o = blend_back(s, e, x);
  } else {
    if (!s.hold) {
      s.hold = true;
      s.blend_back = false;
      s.hold_base = s.has_last ? s.last_out : e;
      s.hold_tip = tip_of(s, s.hold_base);
      s.kf_hold_tip = *tau;
      // Kept in the KF's own layout, unlike in post_filter_finger, so index 2 here belongs to
      // output joint 3.
      s.kf_base = q;
    }
    const Vec3d target = s.hold_tip + (*tau - s.kf_hold_tip);
    const ThumbLimits lim = thumb_limits(s);
    const Angles5& base = s.hold_base;
    // Starting from the last output keeps the solution close to the previous frame's.
    o = s.has_last ? s.last_out : base;
    o[3] = std::clamp(base[3] + wrap_angle(q[2] - s.kf_base[2]), lim.lo3, lim.hi3);
    // Joint 4 takes half of joint 3's change. Both must be set before reach_tip, which leaves them
    // fixed while it solves for the tip.
    o[4] = std::clamp(base[4] + 0.5 * (o[3] - base[3]), lim.lo4, lim.hi4);
    o[1] = std::clamp(o[1], lim.lo1, lim.hi1);
    reach_tip(s, o, target, lim);
  }
  return finish(s, o, a);
}

std::optional<Mat3d> cofactor_inverse(const Mat3d& m) {
  Mat3d cof;
  cof(0, 0) = m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1);
  cof(0, 1) = m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2);
  cof(0, 2) = m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0);
  cof(1, 0) = m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2);
  cof(1, 1) = m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0);
  cof(1, 2) = m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1);
  cof(2, 0) = m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1);
  cof(2, 1) = m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2);
  cof(2, 2) = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
  const double det = m(0, 0) * cof(0, 0) + m(0, 1) * cof(0, 1) + m(0, 2) * cof(0, 2);
  // Catches only an exact zero; reach_tip's damping term keeps its matrix away from that.
  if (det == 0.0) return std::nullopt;
  return Mat3d(cof.transpose() / det);
}

}  // namespace zarn::sdk::glove
