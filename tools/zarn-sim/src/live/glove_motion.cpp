#include "live/glove_motion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "zarn/gauge/algo/joint_limits.hpp"
#include "zarn/gauge/algo/skeleton.hpp"

namespace zarn::sim::live {
namespace {

using gauge::Mat3;
using gauge::Vec3;

// Open and closed poses of the right hand, radians, in the 21-angle order (thumb cmc_rot, cmc_flex,
// cmc_abd, mcp, ip; then mcp_flex, mcp_abd, pip, dip per long finger). Both lie inside the joint limits.
constexpr std::array<double, gauge::kHandAngles> kOpen = {
    0.00, 0.00, 0.35, 0.10, 0.05,  // thumb
    0.05, 0.12, 0.05, 0.03,        // index
    0.05, 0.00, 0.05, 0.03,        // middle
    0.05, -0.08, 0.05, 0.03,       // ring
    0.05, -0.18, 0.05, 0.03,       // pinky
};
constexpr std::array<double, gauge::kHandAngles> kClosed = {
    0.55, 0.60, -0.15, 0.90, 0.80,
    1.25, 0.00, 1.35, 1.00,
    1.25, 0.00, 1.40, 1.00,
    1.25, 0.00, 1.35, 1.00,
    1.20, 0.00, 1.30, 0.95,
};

// y negated: what the left hand's model is of the right one's.
const Mat3& mirror() {
  static const Mat3 m = Vec3(1, -1, 1).asDiagonal();
  return m;
}

gauge::HandModel builtin_model() {
  auto model = gauge::parse_skeleton_json(gauge::builtin_skeleton(false));
  if (!model) std::abort();  // the built-in document is part of the program
  return *model;
}

}  // namespace

GloveMotion::GloveMotion(bool right, std::uint64_t seed)
    : right_(right), seed_(seed), cycle_(seed), model_(builtin_model()) {}

std::array<double, gauge::kHandAngles> GloveMotion::angles(double t) const {
  static const gauge::JointLimits limits = gauge::default_joint_limits();
  std::array<double, gauge::kHandAngles> out{};
  for (std::size_t f = 0; f < kFingers; ++f) {
    const double c = cycle_.closure(f, t);
    const std::size_t first = gauge::finger_angle_offset(f);
    for (std::size_t k = 0; k < gauge::finger_joint_count(f); ++k) {
      const std::size_t i = first + k;
      const auto [lo, hi] = limits.fingers[f][k];
      out[i] = std::clamp(kOpen[i] + c * (kClosed[i] - kOpen[i]), lo, hi);
    }
  }
  return out;
}

std::array<gauge::Pose, kFingers> GloveMotion::coils(double t) const {
  const auto q = angles(t);
  std::array<gauge::Pose, kFingers> out;
  for (std::size_t f = 0; f < kFingers; ++f) {
    gauge::Pose p = gauge::finger_fk_root(model_, f, gauge::finger_angles(q, f)).frames[5];
    if (!right_) p = {mirror() * p.rotation * mirror(), mirror() * p.position};
    out[f] = p;
  }
  return out;
}

Mat3 GloveMotion::sensor_in_world(std::size_t sensor, double t) const {
  // The forearm turns the hand slowly: a few tenths of a radian about each axis, periods set apart.
  const double two_pi = 2 * std::numbers::pi;
  const double roll = 0.35 * std::sin(two_pi * t / 7.0 + 0.5 * noise(seed_, 0x011));
  const double pitch = 0.25 * std::sin(two_pi * t / 5.3 + 0.5 * noise(seed_, 0x012));
  const double yaw = 0.6 * std::sin(two_pi * t / 11.0 + 0.5 * noise(seed_, 0x013));
  Mat3 hand = gauge::rpy_to_matrix(Vec3(roll, pitch, yaw));
  if (sensor > 0) {
    const std::size_t f = sensor - 1;
    const auto q = angles(t);
    hand = hand * gauge::finger_frames_in_hand(model_, f, gauge::finger_angles(q, f))[5].rotation;
  }
  return right_ ? hand : Mat3(mirror() * hand * mirror());
}

}  // namespace zarn::sim::live
