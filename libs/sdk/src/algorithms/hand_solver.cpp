#include "algorithms/hand_solver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "zarn/gauge/algo/kinematics/chain.hpp"
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::algorithms {
namespace {

namespace log = rt::log;
using gauge::UrdfJoint;

// The first frame's settling: at most this many more solves, ending once no angle moves by this much (radians).
constexpr int kSettleRounds = 300;
constexpr double kSettledChange = 1e-5;
// A frame this long after the one solved before it (device time: three of the IK's 1/120 s steps) follows frames
// the solver never saw, passed over by a busy host or lost on the way. The IK smooths from its last solution as if
// that were a step ago, so it would trail the hand by all it did meanwhile (millimetres at the fingertips after a
// few tenths of a second of a moving hand): the frame is solved again until it has caught up, each round removing
// about a third of what is left, at most this many rounds, ending once no angle moves by this much (radians).
constexpr std::uint64_t kFrameGapUs = 25'000;
constexpr int kCatchUpRounds = 16;
constexpr double kCaughtUpChange = 1e-3;

// Solves the frame again until no angle moves by `still` (radians) or `rounds` more solves are done.
void solve_until_still(gauge::IkApiSolver& ik, const std::array<gauge::FingertipTarget, 5>& targets,
                       gauge::IkSolveOutput& out, int rounds, double still) {
  for (int round = 0; round < rounds; ++round) {
    const gauge::IkSolveOutput again = gauge::solve_ik_api(ik, targets);
    double change = 0;
    for (std::size_t i = 0; i < out.joint_angles.size(); ++i) {
      change = std::max(change, std::abs(again.joint_angles[i] - out.joint_angles[i]));
    }
    out = again;
    if (!(change >= still)) break;  // a NaN stops it as well
  }
}

constexpr std::array<std::string_view, 5> kTipJoints{"thumb_rx_coil_fixed", "index_rx_coil_fixed",
                                                    "middle_rx_coil_fixed", "ring_rx_coil_fixed",
                                                    "pinky_rx_coil_fixed"};

constexpr std::array<std::array<std::string_view, 4>, 5> kFrameNames{{
    {"thumb_cmc", "thumb_mcp", "thumb_ip", "thumb_tip"},
    {"index_finger_mcp", "index_finger_pip", "index_finger_dip", "index_finger_tip"},
    {"middle_finger_mcp", "middle_finger_pip", "middle_finger_dip", "middle_finger_tip"},
    {"ring_finger_mcp", "ring_finger_pip", "ring_finger_dip", "ring_finger_tip"},
    {"pinky_mcp", "pinky_pip", "pinky_dip", "pinky_tip"},
}};

// The frame a gauge landmark joint stands for: the thumb's metacarpal is its CMC frame, a long finger's MCP
// abduction its MCP frame, a tip joint its tip frame; the other landmarks carry the frame's name.
std::string frame_name_of_landmark(std::string_view joint) {
  if (joint == "thumb_metacarpal_fixed") return "thumb_cmc";
  for (std::string_view suffix : {"_mcp_abd", "_tip_fixed"}) {
    if (joint.ends_with(suffix)) {
      return std::string(joint.substr(0, joint.size() - suffix.size())) + (suffix == "_mcp_abd" ? "_mcp" : "_tip");
    }
  }
  return std::string(joint);
}

std::string_view side_name(bool is_right) { return is_right ? "Right" : "Left"; }

std::expected<std::vector<MovableJoint>, SdkError> movable_table(const gauge::UrdfTree& tree) {
  std::vector<MovableJoint> table;
  for (std::string_view tip : kTipJoints) {
    const UrdfJoint* j = tree.joint(tip);
    if (j == nullptr) return std::unexpected(SdkError::internal(fmt::format("hand_solver: URDF missing expected joint '{}'", tip)));
    std::vector<MovableJoint> chain;
    std::size_t steps = 0;
    while (j != nullptr) {
      if (++steps > tree.joints.size()) {
        return std::unexpected(
            SdkError::internal(fmt::format("hand_solver: cycle detected while tracing joint '{}'", tip)));
      }
      if (j->type != UrdfJoint::Type::Fixed) {
        MovableJoint m{j->name};
        const bool limited = j->type == UrdfJoint::Type::Revolute || j->type == UrdfJoint::Type::Prismatic;
        if (limited && j->limit) {
          m.has_limits = true;
          m.lower = j->limit->lower;
          m.upper = j->limit->upper;
        }
        chain.push_back(std::move(m));
      }
      j = tree.parent_joint(j->parent);
    }
    table.insert(table.end(), chain.rbegin(), chain.rend());
  }
  if (table.size() != kHandJoints) {
    return std::unexpected(SdkError::internal(
        fmt::format("hand_solver: expected {} movable URDF joints, got {}", kHandJoints, table.size())));
  }
  return table;
}

// Per finger, the landmark that carries each frame name; an IK whose landmarks name other frames is refused.
std::expected<std::array<std::array<std::size_t, 4>, 5>, SdkError> landmark_order(gauge::IkApiSolver& ik) {
  std::array<std::array<std::size_t, 4>, 5> out{};
  for (std::size_t f = 0; f < 5; ++f) {
    const gauge::FingerChain& chain = ik.finger_solvers().at(f).chains().fingers[f];
    for (std::size_t s = 0; s < 4; ++s) {
      bool found = false;
      for (std::size_t l = 0; l < 4; ++l) {
        if (frame_name_of_landmark(chain.joints[chain.landmark_indexes[l]].name) == kFrameNames[f][s]) {
          out[f][s] = l;
          found = true;
        }
      }
      if (!found) {
        return std::unexpected(SdkError::internal(
            fmt::format("hand_solver: IK has no landmark for frame '{}'", kFrameNames[f][s])));
      }
    }
  }
  return out;
}

core::schemas::Pose landmark_pose(const std::array<float, 28>& landmarks, std::size_t l) {
  const float* v = landmarks.data() + 7 * l;
  core::schemas::Pose p;
  p.orientation = {v[0], v[1], v[2], v[3]};
  p.position = {v[4], v[5], v[6]};
  return p;
}

}  // namespace

const std::array<std::array<std::string_view, 4>, 5>& hand_frame_names() { return kFrameNames; }

namespace {
std::expected<std::vector<MovableJoint>, SdkError> joint_table_of(std::string_view urdf) {
  auto tree = gauge::read_urdf_lenient(urdf);
  if (!tree) {
    return std::unexpected(SdkError::internal(fmt::format("hand_solver: failed to parse URDF: {}", tree.error().message())));
  }
  return movable_table(*tree);
}
}  // namespace

std::expected<void, SdkError> hand_solver_check_urdf(std::string_view urdf) {
  auto table = joint_table_of(urdf);
  if (!table) return std::unexpected(table.error());
  return {};
}

std::expected<HandSolver, SdkError> hand_solver_build(std::string_view urdf, bool is_right,
                                                      std::shared_ptr<const rt::Clock> clock) {
  // The joint table first: its faults name the joint at fault, where the IK's construction would only fail.
  auto table = joint_table_of(urdf);
  if (!table) return std::unexpected(table.error());
  auto ik = gauge::IkApiSolver::from_urdf_str(urdf);
  if (!ik) {
    return std::unexpected(SdkError::internal(fmt::format("hand_solver: IK construction failed: {}", ik.error().message())));
  }
  if (auto p = ik->set_parallel(true); !p) {
    return std::unexpected(
        SdkError::internal(fmt::format("hand_solver: failed to set parallel execution: {}", p.error().message())));
  }
  HandSolver s;
  s.ik = std::make_unique<gauge::IkApiSolver>(std::move(*ik));
  auto order = landmark_order(*s.ik);
  if (!order) return std::unexpected(order.error());
  s.landmark_of_frame = *order;
  s.joints = std::move(*table);
  s.warned.assign(s.joints.size(), std::nullopt);
  s.is_right = is_right;
  s.clock = clock ? std::move(clock) : rt::SystemClock::instance();
  return s;
}

std::expected<HandSolveResult, SdkError> hand_solver_solve(HandSolver& solver, const core::schemas::EmfPoseArray& poses) {
  const std::string_view side = side_name(solver.is_right);
  if (poses.poses.size() != 5) {
    return std::unexpected(SdkError::internal(
        fmt::format("hand_solver({}): expected 5 EMF poses, got {}", side, poses.poses.size())));
  }
  std::array<gauge::FingertipTarget, 5> targets;
  for (std::size_t f = 0; f < 5; ++f) {
    const auto& p = poses.poses[f].pose;
    targets[f].quaternion = {p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w};
    targets[f].position = p.position;
  }
  gauge::IkSolveOutput ik = gauge::solve_ik_api(*solver.ik, targets);
  const std::uint64_t t = poses.header.timestamp_us;
  if (!solver.settled) {
    // A new solver starts from the rest pose, and the IK's smoothing would take the better part of a second to
    // come to the hand: the first frame is solved again until the angles stand still.
    solve_until_still(*solver.ik, targets, ik, kSettleRounds, kSettledChange);
    solver.settled = true;
  } else if (t - solver.last_timestamp_us > kFrameGapUs) {  // wrapping: a clock set back counts as a gap too
    solve_until_still(*solver.ik, targets, ik, kCatchUpRounds, kCaughtUpChange);
  }
  solver.last_timestamp_us = t;

  const auto now = solver.clock->now();
  for (std::size_t i = 0; i < std::min(solver.joints.size(), kHandJoints); ++i) {
    const double v = ik.joint_angles[i];
    const MovableJoint& j = solver.joints[i];
    if (!std::isfinite(v)) {
      return std::unexpected(SdkError::internal(fmt::format(
          "hand_solver({}): gauge returned non-finite angle for joint '{}' (index {}, value={})", side, j.name, i, v)));
    }
    if (!j.has_limits) continue;
    const double overshoot = v < j.lower ? j.lower - v : (v > j.upper ? v - j.upper : 0.0);
    if (!(overshoot > 1e-6)) continue;
    auto& last = solver.warned[i];
    if (last && std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() <= 9) continue;
    last = now;
    log::warn(kHandSolverTarget,
              "hand_solver({}): gauge joint '{}' (index {}) overshoot {:.3} rad (value={:.6}, URDF limit=[{:.6}, "
              "{:.6}]); output left unchanged",
              side, j.name, i, overshoot, v, j.lower, j.upper);
  }

  HandSolveResult out;
  out.angles.header = poses.header;
  std::size_t k = 0;
  for (std::size_t f = 0; f < 5; ++f) {
    core::schemas::FingerJointAngles a;
    const std::size_t n = f == 0 ? 5 : 4;
    for (std::size_t i = 0; i < n; ++i) a.angles[i] = ik.joint_angles[k++];
    a.confidence = ik.confidence[f];
    out.angles.fingers.push_back(a);
  }
  out.joint_frames.reserve(kHandJoints);
  out.joint_frames.push_back({"wrist", core::schemas::Pose{}});
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t s = 0; s < 4; ++s) {
      out.joint_frames.push_back(
          {std::string(kFrameNames[f][s]), landmark_pose(ik.landmarks[f], solver.landmark_of_frame[f][s])});
    }
    out.tip_poses.push_back(out.joint_frames.back().pose);
  }
  return out;
}

}  // namespace zarn::sdk::algorithms
