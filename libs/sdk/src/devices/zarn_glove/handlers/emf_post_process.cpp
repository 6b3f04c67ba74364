/*
 * Decides which of p and -p a receiver coil's position is, from where the hand model lets that
 * coil go. build_emf_reach_planes checks the URDF's joint structure, turns each finger into a
 * chain of transforms and runs that chain over a grid of joint angles. The sampled coil positions,
 * taken in the transmitter's frame, give one plane per finger with the samples on its inner side,
 * and for the thumb the points themselves are kept too. reach_plane_side and thumb_reach_side then
 * test a measured position against that result, which they only read.
 */
#include "devices/zarn_glove/handlers/emf_post_process.hpp"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"

namespace zarn::sdk::glove {
namespace {

using Eigen::Quaternionf;
using Eigen::Vector3f;
using gauge::UrdfJoint;
using JointType = UrdfJoint::Type;

constexpr float kDegToRad = 0.017453292f;
constexpr float kMaxTilt = 0.20943952f;  // 12 degrees
// A point up to 1 cm behind a plane still counts as inside, which leaves room for measurement
// error.
constexpr float kInsideTolerance = -0.01f;
// How much nearer the thumb's sampled reach one of p and -p must be than the other to decide (m): the grid's samples
// lie a few centimetres apart, a position the thumb reaches is within about that of one.
constexpr float kThumbReachMargin = 0.02f;

// The joint names of one finger from wrist to coil, in the order in which the URDF must connect
// them. Only the first movable_count entries of movable and mirror are used.
struct ChainLayout {
  std::string_view base;
  std::array<std::string_view, 5> movable;
  std::size_t movable_count;
  std::array<std::string_view, 2> tail;
  // True where a left hand's joint turns the other way, so that its range has to be negated.
  std::array<bool, 5> mirror;
};

// The index is the finger number k used throughout: thumb, index, middle, ring, pinky. It has to
// match the order of the poses that reach_plane_side is asked about.
constexpr std::array<ChainLayout, 5> kChains{{
    {"thumb_metacarpal_fixed",
     {"thumb_cmc_rot", "thumb_cmc_flex", "thumb_cmc_abd", "thumb_mcp", "thumb_ip"},
     5,
     {"thumb_tip_fixed", "thumb_rx_coil_fixed"},
     {true, true, false, true, true}},
    {"index_finger_metacarpal_fixed",
     {"index_finger_mcp_flex", "index_finger_mcp_abd", "index_finger_pip", "index_finger_dip"},
     4,
     {"index_finger_tip_fixed", "index_rx_coil_fixed"},
     {true, false, true, true}},
    {"middle_finger_metacarpal_fixed",
     {"middle_finger_mcp_flex", "middle_finger_mcp_abd", "middle_finger_pip", "middle_finger_dip"},
     4,
     {"middle_finger_tip_fixed", "middle_rx_coil_fixed"},
     {true, false, true, true}},
    {"ring_finger_metacarpal_fixed",
     {"ring_finger_mcp_flex", "ring_finger_mcp_abd", "ring_finger_pip", "ring_finger_dip"},
     4,
     {"ring_finger_tip_fixed", "ring_rx_coil_fixed"},
     {true, false, true, true}},
    {"pinky_metacarpal_fixed",
     {"pinky_mcp_flex", "pinky_mcp_abd", "pinky_pip", "pinky_dip"},
     4,
     {"pinky_tip_fixed", "pinky_rx_coil_fixed"},
     {true, false, true, true}},
}};

// Degrees (lo, hi) per movable joint, right hand.
constexpr std::array<std::array<float, 2>, 5> kThumbRanges{{{-45, 45}, {-35, 50}, {-65, 60}, {-15, 100}, {-15, 95}}};
// One set for all four fingers, in the order of their movable joints: flex, abd, pip, dip.
constexpr std::array<std::array<float, 2>, 4> kFingerRanges{{{-10, 89.5f}, {-30, 45}, {0.5f, 89.5f}, {0.5f, 89.5f}}};

std::string_view type_name(JointType t) {
  switch (t) {
    case JointType::Fixed: return "fixed";
    case JointType::Revolute: return "revolute";
    case JointType::Continuous: return "continuous";
    case JointType::Prismatic: return "prismatic";
    case JointType::Floating: return "floating";
    case JointType::Planar: return "planar";
  }
  return "unknown";
}

// Prismatic joints are left out because the chain only knows rotations, so a sliding finger joint
// is refused.
bool movable(JointType t) { return t == JointType::Revolute || t == JointType::Continuous; }

// A rotation followed by a shift. The quaternion must have unit length, since apply_inverse uses
// its conjugate as the inverse.
struct Transform {
  Vector3f t = Vector3f::Zero();
  Quaternionf q = Quaternionf::Identity();

  // Places o, given in this transform's frame, into the parent frame. The order matters: a.then(b)
  // is not b.then(a).
  Transform then(const Transform& o) const { return {t + q * o.t, q * o.q}; }
  Vector3f apply_inverse(const Vector3f& p) const { return q.conjugate() * (p - t); }
};

// A joint's origin and axis, checked once, in single precision.
struct JointFrame {
  std::string_view name;
  Vector3f xyz;
  Quaternionf origin;
  std::optional<Vector3f> axis;  // revolute and continuous joints only
};

// The name is a view into the joint, so the parsed tree must outlive the frame and the chain built
// from it.
std::expected<JointFrame, std::string> joint_frame(const UrdfJoint& j) {
  JointFrame f{j.name, j.origin_xyz.cast<float>(), Quaternionf::Identity(), std::nullopt};
  if (!f.xyz.allFinite()) return std::unexpected(fmt::format("joint '{}' has non-finite origin xyz", j.name));
  const Vector3f rpy = j.origin_rpy.cast<float>();
  if (!rpy.allFinite()) return std::unexpected(fmt::format("joint '{}' has non-finite origin rpy", j.name));
  const float cr = std::cos(rpy.x() / 2), sr = std::sin(rpy.x() / 2);
  const float cp = std::cos(rpy.y() / 2), sp = std::sin(rpy.y() / 2);
  const float cy = std::cos(rpy.z() / 2), sy = std::sin(rpy.z() / 2);
  // Roll about x, then pitch about y, then yaw about z, all about fixed axes as URDF defines rpy.
  // A yaw of 90 degrees alone gives w = z = 0.7071 and x = y = 0.
  f.origin = Quaternionf(cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
                         cr * cp * sy - sr * sp * cy);
  if (movable(j.type)) {
    const Vector3f axis = j.axis.cast<float>();
    const float len = axis.norm();
    // Written as a negated comparison so that a NaN length is refused as well.
    if (!(len > 1e-6f)) return std::unexpected(fmt::format("joint '{}' has a zero-length rotation axis", j.name));
    f.axis = axis / len;
  }
  return f;
}

// The joint's turn comes after its origin rotation, because the axis is given in the joint's own
// frame. A fixed joint has no axis and ignores theta.
Transform at(const JointFrame& f, float theta) {
  Transform out{f.xyz, f.origin};
  if (f.axis) out.q = out.q * Quaternionf(Eigen::AngleAxisf(theta, *f.axis));
  return out;
}

struct Chain {
  std::string_view base_name;
  std::vector<JointFrame> joints;  // base, movables, tails
  std::size_t movable_count = 0;

  // The receiver coil relative to `wrist`.
  std::expected<Transform, std::string> fk(std::span<const float> angles) const {
    if (angles.size() != movable_count) {
      return std::unexpected(
          fmt::format("finger chain '{}' requires {} angles, got {}", base_name, movable_count, angles.size()));
    }
    // Goes outwards from the wrist: base, movable joints, then tip and coil. The last tail joint
    // is the coil, so the product ends there.
    Transform out = at(joints[0], 0);
    for (std::size_t i = 0; i < movable_count; ++i) out = out.then(at(joints[1 + i], angles[i]));
    for (std::size_t i = 1 + movable_count; i < joints.size(); ++i) out = out.then(at(joints[i], 0));
    return out;
  }
};

class Structure {
 public:
  // Keeps pointers into the tree, which must stay alive and unchanged. A repeated name would keep
  // its first joint only, so duplicates are refused before this is built.
  explicit Structure(const gauge::UrdfTree& tree) {
    for (const auto& j : tree.joints) by_name_.emplace(j.name, &j);
  }

  std::expected<const UrdfJoint*, std::string> get(std::string_view name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::unexpected(fmt::format("URDF is missing required joint '{}'", name));
    return it->second;
  }

  // This check and the three after it return the fault's text, or nothing when the joint passes.
  static std::optional<std::string> fixed(const UrdfJoint& j) {
    if (j.type == JointType::Fixed) return std::nullopt;
    return fmt::format("required fixed joint '{}' must be fixed, got {}", j.name, type_name(j.type));
  }
  static std::optional<std::string> on_wrist(const UrdfJoint& j) {
    if (j.parent == "wrist") return std::nullopt;
    return fmt::format("required joint '{}' is not connected to expected parent '{}': got '{}'", j.name, "wrist",
                       j.parent);
  }
  // An empty child link would otherwise match an empty parent in the next joint's follows check.
  static std::optional<std::string> has_child(const UrdfJoint& j) {
    if (!j.child.empty()) return std::nullopt;
    return fmt::format("required joint '{}' has an empty child link", j.name);
  }
  static std::optional<std::string> follows(const UrdfJoint& j, const std::string& preceding) {
    if (j.parent == preceding) return std::nullopt;
    return fmt::format("required joint '{}' is not connected to preceding child '{}': got parent '{}'", j.name,
                       preceding, j.parent);
  }

 private:
  std::map<std::string_view, const UrdfJoint*, std::less<>> by_name_;
};

// Leaves the calling function with the fault's text, so it fits only functions that return an
// expected with a string error.
#define ZARN_CHECK(expr) \
  do { \
    if (auto fault = (expr)) return std::unexpected(std::move(*fault)); \
  } while (0)

using ChainJoints = std::vector<const UrdfJoint*>;  // base, movables, tails

// The transmitter joint and the five chains, checked in table order.
std::expected<std::array<ChainJoints, 5>, std::string> read_structure(const Structure& s, const UrdfJoint*& tx) {
  auto tx_joint = s.get("emf_tx_base_fixed");
  if (!tx_joint) return std::unexpected(tx_joint.error());
  tx = *tx_joint;
  ZARN_CHECK(Structure::fixed(*tx));
  ZARN_CHECK(Structure::on_wrist(*tx));

  std::array<ChainJoints, 5> chains;
  for (std::size_t k = 0; k < 5; ++k) {
    const ChainLayout& layout = kChains[k];
    ChainJoints& joints = chains[k];
    auto base = s.get(layout.base);
    if (!base) return std::unexpected(base.error());
    ZARN_CHECK(Structure::fixed(**base));
    ZARN_CHECK(Structure::on_wrist(**base));
    ZARN_CHECK(Structure::has_child(**base));
    joints.push_back(*base);
    for (std::size_t i = 0; i < layout.movable_count; ++i) {
      auto j = s.get(layout.movable[i]);
      if (!j) return std::unexpected(j.error());
      if (!movable((*j)->type)) {
        return std::unexpected(fmt::format("required movable joint '{}' must be revolute or continuous, got {}",
                                           (*j)->name, type_name((*j)->type)));
      }
      // Each joint must hang directly from the one before it. An extra joint in between would add
      // a transform that the chain does not know about.
      ZARN_CHECK(Structure::follows(**j, joints.back()->child));
      ZARN_CHECK(Structure::has_child(**j));
      joints.push_back(*j);
    }
    for (std::string_view name : layout.tail) {
      auto j = s.get(name);
      if (!j) return std::unexpected(j.error());
      ZARN_CHECK(Structure::fixed(**j));
      ZARN_CHECK(Structure::follows(**j, joints.back()->child));
      ZARN_CHECK(Structure::has_child(**j));
      joints.push_back(*j);
    }
  }
  return chains;
}

std::expected<Chain, std::string> chain_of(const ChainJoints& joints, const ChainLayout& layout) {
  Chain chain;
  chain.base_name = layout.base;
  chain.movable_count = layout.movable_count;
  for (const UrdfJoint* j : joints) {
    auto f = joint_frame(*j);
    if (!f) return std::unexpected(f.error());
    chain.joints.push_back(*f);
  }
  return chain;
}

#undef ZARN_CHECK

std::expected<Vector3f, std::string> normalized(const Vector3f& v, std::string_view what) {
  const float len = v.norm();
  if (!(len > 1e-6f)) return std::unexpected(fmt::format("cannot normalize zero-length plane {}", what));
  return v / len;
}

// n₀ turned towards the reach vector's mirror image.
std::expected<Vector3f, std::string> tilted(const Vector3f& n0_in, const Vector3f& v) {
  // The mirror image negates y only, so the tilt turns the normal out of the XZ plane, away from
  // the side the finger leans to.
  auto n0 = normalized(n0_in, "normal");
  if (!n0) return n0;
  auto tau = normalized(Vector3f(v.x(), -v.y(), v.z()), "tilt target");
  if (!tau) return tau;
  return tilt_towards(*n0, *tau);
}

}  // namespace

Eigen::Vector3f tilt_towards(const Eigen::Vector3f& n0, const Eigen::Vector3f& tau) {
  // Rounding can put the dot product of two unit vectors just past 1, where acos gives NaN.
  const float c = std::clamp(n0.dot(tau), -1.0f, 1.0f);
  const float alpha = std::acos(c);
  if (!(alpha > 1e-6f)) return n0;
  // The part of tau at right angles to n0 gives the direction of the turn. It vanishes when the
  // two are opposite, and n0 then stays as it is.
  const Vector3f u = tau - c * n0;
  const float ulen = u.norm();
  if (!(ulen > 1e-6f)) return n0;
  // The turn stops at tau or at 12 degrees, whichever comes first. With n0 = (0, 0, 1) and tau 17
  // degrees away towards -y, the result is about (0, -0.208, 0.978).
  const float beta = std::min(alpha, kMaxTilt);
  const Vector3f n = n0 * std::cos(beta) + (u / ulen) * std::sin(beta);
  return n / n.norm();
}

// One list of angles in radians per movable joint. A k above 4 throws from the table's at().
std::vector<std::vector<float>> reach_sample_grid(std::size_t k, bool is_right) {
  std::vector<std::vector<float>> grid;
  const ChainLayout& layout = kChains.at(k);
  for (std::size_t j = 0; j < layout.movable_count; ++j) {
    auto [lo, hi] = k == 0 ? kThumbRanges[j] : kFingerRanges[j];
    // Negating a range also swaps its ends: thumb_cmc_flex is -35 to 50 on a right hand and -50 to
    // 35 on a left one.
    if (!is_right && layout.mirror[j]) std::tie(lo, hi) = std::pair{-hi, -lo};
    grid.push_back(reach_samples(lo * kDegToRad, hi * kDegToRad));
  }
  return grid;
}

std::vector<float> reach_samples(float lo, float hi) {
  std::vector<float> s{lo, lo + 0.25f * (hi - lo), 0.5f * (hi + lo), lo + 0.75f * (hi - lo), hi};
  const bool near_zero = std::ranges::any_of(s, [](float x) { return std::abs(x) < 1e-6f; });
  // Zero is added when the range contains it and no sample is there yet, so the rest pose is in
  // the grid. -35 to 50 gives -35, -13.75, 7.5, 28.75, 50 and then 0, while -45 to 45 already has
  // 0 as its middle.
  if (lo <= 0 && 0 <= hi && !near_zero) s.push_back(0);
  return s;
}

// Stops at the first fault with a text for the caller's log. Planes are handed out only when all
// five chains succeed.
std::expected<EmfReachPlanes, std::string> build_emf_reach_planes(std::string_view urdf, bool is_right) {
  auto tree = gauge::read_urdf_lenient(urdf);
  if (!tree) return std::unexpected(fmt::format("failed to parse hand URDF: {}", tree.error().message()));
  {
    std::map<std::string_view, int, std::less<>> seen;
    for (const auto& j : tree->joints) {
      if (++seen[j.name] == 2) return std::unexpected(fmt::format("URDF contains duplicate joint name '{}'", j.name));
    }
  }
  const Structure structure(*tree);
  const UrdfJoint* tx_joint = nullptr;
  auto structure_ok = read_structure(structure, tx_joint);
  if (!structure_ok) return std::unexpected(structure_ok.error());
  auto tx_frame = joint_frame(*tx_joint);
  if (!tx_frame) return std::unexpected(tx_frame.error());
  const Transform tx{tx_frame->xyz, tx_frame->origin};

  EmfReachPlanes out;
  for (std::size_t k = 0; k < 5; ++k) {
    auto built = chain_of((*structure_ok)[k], kChains[k]);
    if (!built) return std::unexpected(built.error());
    const Chain& chain = *built;
    const std::vector<float> rest(chain.movable_count, 0.0f);
    auto rest_pose = chain.fk(rest);
    if (!rest_pose) return std::unexpected(rest_pose.error());
    // Chains and transmitter both hang from the wrist, as read_structure has checked, so one
    // inverse brings a coil into the transmitter's frame.
    const Vector3f r0 = tx.apply_inverse(rest_pose->t);
    const Vector3f b0 = tx.apply_inverse(chain.joints[0].xyz);
    const Vector3f v = r0 - b0;
    Vector3f n0(v.x(), 0, v.z());
    // A finger that reaches along y only has no direction in the XZ plane, and dividing by its
    // length would give a useless normal.
    if (!(n0.squaredNorm() > 1e-12f)) {
      return std::unexpected(fmt::format("finger chain '{}' has no TX XZ reach direction", chain.base_name));
    }
    n0 /= n0.norm();
    Vector3f n = n0;
    // The thumb keeps its normal in the XZ plane; the other fingers have theirs tilted.
    if (k > 0) {
      auto t = tilted(n0, v);
      if (!t) return std::unexpected(t.error());
      n = *t;
    }

    const auto grid = reach_sample_grid(k, is_right);
    float s = std::numeric_limits<float>::infinity();
    std::vector<std::size_t> index(chain.movable_count, 0);
    std::vector<float> angles(chain.movable_count);
    // Visits every combination of the sampled angles, 6 * 6 * 5 * 5 = 900 for a finger and 5 * 6 *
    // 6 * 6 * 6 = 6480 for the thumb, and keeps the smallest distance along the normal in s.
    for (;;) {
      for (std::size_t j = 0; j < index.size(); ++j) angles[j] = grid[j][index[j]];
      auto pose = chain.fk(angles);
      if (!pose) return std::unexpected(pose.error());
      const Vector3f at_tx = tx.apply_inverse(pose->t);
      if (k == 0 && at_tx.allFinite()) out.thumb_reach.push_back(at_tx);
      const float along = n.dot(at_tx);
      if (!std::isnan(along)) s = std::min(s, along);
      // Counts like an odometer: the first joint steps fastest, and one that runs out returns to 0
      // and carries into the next. When the last one runs out too, the grid is done.
      std::size_t j = 0;
      while (j < index.size() && ++index[j] == grid[j].size()) index[j++] = 0;
      if (j == index.size()) break;
    }
    if (!std::isfinite(s)) {
      return std::unexpected(
          fmt::format("finger chain '{}' produced no finite sampled reachability points", chain.base_name));
    }
    const float margin = k == 0 ? 0.0f : 0.02f;
    // Puts the plane at the sample furthest back, or 2 cm behind it for the four fingers. With s =
    // 0.03 a finger's offset is -0.01.
    out.planes[k] = {n, margin - s};
  }
  out.enabled = true;
  return out;
}

// Returns 0 when only p is inside the finger's plane, 1 when only -p is, and 2 when both or
// neither are. With offset -0.01 and p at 0.04 along the normal, p gives 0.03 and -p gives -0.05,
// so the answer is 0.
int reach_plane_side(const EmfReachPlanes& planes, std::size_t k, const Eigen::Vector3f& p) {
  if (k > 4) return 2;
  const ReachPlane& plane = planes.planes[k];
  const auto inside = [&](const Vector3f& x) {
    return x.allFinite() && plane.normal.dot(x) + plane.offset >= kInsideTolerance;
  };
  const bool a = inside(p);
  const bool b = inside(-p);
  if (a && !b) return 0;
  if (b && !a) return 1;
  return 2;
}

// Uses the same three answers as reach_plane_side, but goes by the distance to the nearest sampled
// thumb position.
int thumb_reach_side(const EmfReachPlanes& planes, const Eigen::Vector3f& p) {
  if (planes.thumb_reach.empty() || !p.allFinite()) return 2;
  float keep = std::numeric_limits<float>::infinity(), flip = keep;
  for (const Vector3f& s : planes.thumb_reach) {
    keep = std::min(keep, (s - p).squaredNorm());
    // The distance from s to -p is the length of s + p.
    flip = std::min(flip, (s + p).squaredNorm());
  }
  // The margin is in metres, so it must be compared with distances and not with their squares.
  keep = std::sqrt(keep);
  flip = std::sqrt(flip);
  // Distances of 0.03 and 0.06 keep p, as 0.05 is below 0.06; 0.03 and 0.045 are too close and
  // give 2.
  if (keep + kThumbReachMargin < flip) return 0;
  if (flip + kThumbReachMargin < keep) return 1;
  return 2;
}

}  // namespace zarn::sdk::glove
