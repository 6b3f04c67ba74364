#pragma once
// The per-finger pieces of the EMF/IMU fusion of hand_joint_angles: the EMF gate that says when a finger's EMF can
// be trusted, the finger's segment geometry taken from the IK joint frames, its forward kinematics, and the post
// filter that holds a finger on its IMU filter while the EMF is out and blends the EMF back in when it returns.
// Radians, metres, seconds, all in double precision.
//
// A finger's five angles are in the hand model's joint order: the thumb's cmc_rot, cmc_flex, cmc_abd, mcp, ip; a
// long finger's MCP flexion, MCP abduction, PIP, DIP, then 0.

#include <Eigen/Core>

#include <array>
#include <numbers>
#include <optional>

namespace zarn::sdk::glove {

using Angles5 = std::array<double, 5>;
using Vec3d = Eigen::Vector3d;
using Mat3d = Eigen::Matrix3d;

// Becomes usable after 0.4 s of steady confidence of at least 0.85, and stops at once when the confidence falls
// below 0.85 or drops faster than 0.15 per second on average.
struct EmfGate {
  double last = 0;
  double smoothed_rate = 0;
  double recovery = 0;  // s
  bool has_last = false;
  bool usable = false;
};

// One frame of confidence `c`, `dt` seconds after the previous one; the gate's new usable flag.
bool emf_gate(EmfGate& gate, double c, double dt);

struct PostFilterState {
  bool thumb = false;
  bool mirror = false;  // a right hand
  bool geometry_valid = false;
  Vec3d origin = Vec3d::Zero();
  std::array<double, 3> lengths{};
  double max_offset = std::numbers::pi;  // of the blend-back
  bool has_last = false;
  Angles5 last_out{};
  Angles5 last_kf{};  // the KF reference in the output layout
  bool hold = false;
  bool blend_back = false;
  Angles5 offsets{};
  // where a hold started: the output and the KF angles (long fingers: the KF reference) then
  Angles5 hold_base{};
  Angles5 kf_base{};
  // the thumb's tips at the start of a hold: the KF's and the output's
  Vec3d kf_hold_tip = Vec3d::Zero();
  Vec3d hold_tip = Vec3d::Zero();
};

// The state of a finger as the fusion creates it.
PostFilterState post_filter_new(bool thumb, bool mirror);

// Lengths and origin from four consecutive joint-frame positions, only when every segment exceeds 1e-4 m.
void update_finger_geometry(PostFilterState& s, const Vec3d& p0, const Vec3d& p1, const Vec3d& p2, const Vec3d& p3);

struct FingerFk {
  std::array<Vec3d, 4> positions;  // the base, two joints, the tip
  std::array<Mat3d, 3> rotations;  // of the three segments
};

// In the frame of the IK joint frames, with no base rotation per finger.
FingerFk finger_fk(const PostFilterState& s, const Angles5& a);

// ((t + π) mod 2π, plus 2π when negative) − π.
double wrap_angle(double t);

// Long finger: the output from the IK angles `e` and the KF angles `q`, with the filter's EMF-used flag, the gate's
// usable flag and the KF blend progress `x` (1 when not blending).
Angles5 post_filter_finger(PostFilterState& s, const Angles5& e, const Angles5& q, bool emf_used, bool usable,
                           double x);
// Thumb: the same with the KF thumb tip `tau`; a hold follows the KF tip with a damped Gauss-Newton on the first
// three joints.
Angles5 post_filter_thumb(PostFilterState& s, const Angles5& e, const Angles5& q, bool emf_used, bool usable, double x,
                          const std::optional<Vec3d>& tau);

// The inverse by cofactors; none when the determinant is exactly 0.
std::optional<Mat3d> cofactor_inverse(const Mat3d& m);

}  // namespace zarn::sdk::glove
