// The hand solver on the built-in and the simulator's wearer hands: its joint table and build errors, and solves
// of coil poses that gauge's own forward kinematics gives for chosen angles.
#include "algorithms/hand_solver.hpp"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "algorithms/hand_ik_solver.hpp"
#include "devices/zarn_glove/builtin_hand_urdf.hpp"
#include "glove/gauge_hand.hpp"
#include "glove/urdf_edit.hpp"
#include "zarn/gauge/algo/joint_limits.hpp"
#include "zarn/gauge/api/urdf.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sim/device_model.hpp"
#include "zarn/sim/glove_truth.hpp"

namespace zarn::sdk::algorithms {
namespace hand_solver_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
using core::schemas::EmfPoseArray;

using sdk::test::edit_joint;

// Gauge's own joint ranges of the side (the IK keeps to them), 21 in chain order.
std::array<gauge::JointLimit, 21> ik_limits(bool right) {
  const auto limits = right ? gauge::default_joint_limits() : gauge::mirror_joint_limits(gauge::default_joint_limits());
  std::array<gauge::JointLimit, 21> out{};
  std::size_t k = 0;
  for (const auto& finger : limits.fingers) {
    for (const auto& l : finger) out[k++] = l;
  }
  return out;
}

// The coil poses gauge's kinematics gives for these 21 angles, as an EmfPoseArray of confidence 1.
EmfPoseArray coil_poses(gauge::UrdfHandChains& chains, const std::array<double, 21>& q) {
  EmfPoseArray out;
  out.header = {.seq = 42, .timestamp_us = 777, .frame_id = "l_hand_emf_tx"};
  std::size_t k = 0;
  for (std::size_t f = 0; f < 5; ++f) {
    auto& chain = chains.fingers[f];
    gauge::chain_fk(chain, std::span<const double>(q.data() + k, chain.dof));
    k += chain.dof;
    core::schemas::EmfPose p;
    const auto& e = chain.end_pose;
    p.pose.position = {static_cast<float>(e.translation.x()), static_cast<float>(e.translation.y()),
                       static_cast<float>(e.translation.z())};
    p.pose.orientation = {static_cast<float>(e.rotation.x()), static_cast<float>(e.rotation.y()),
                          static_cast<float>(e.rotation.z()), static_cast<float>(e.rotation.w())};
    p.confidence = 1;
    out.poses.push_back(p);
  }
  return out;
}

TEST(HandSolver, BuildsTheTableOrNamesTheFault) {
  for (bool right : {true, false}) {
    for (const std::string& urdf : {std::string(glove::builtin_hand_urdf(right)), sim::wearer_hand_urdf(right)}) {
      auto s = hand_solver_build(urdf, right);
      ASSERT_TRUE(s) << s.error().to_string();
      ASSERT_EQ(s->joints.size(), 21u);
      EXPECT_EQ(s->joints[0].name, "thumb_cmc_rot");
      EXPECT_EQ(s->joints[4].name, "thumb_ip");
      EXPECT_EQ(s->joints[5].name, "index_finger_mcp_flex");
      EXPECT_EQ(s->joints[20].name, "pinky_dip");
      EXPECT_TRUE(s->joints[7].has_limits);
    }
  }
  const std::string right(glove::builtin_hand_urdf(true));
  const std::string ip_child = sdk::test::joint_child(right, "thumb_ip");
  struct Case {
    std::string name, urdf, error;
  };
  const Case cases[] = {
      {"a fifth pinky joint",
       edit_joint(right, "pinky_tip_fixed", R"(type="fixed">)",
                  R"(type="revolute">
    <axis xyz="1 0 0" />
    <limit lower="-1" upper="1" effort="1" velocity="1" />)"),
       "Internal error: hand_solver: expected 21 movable URDF joints, got 22"},
      {"no ring coil", edit_joint(right, "ring_rx_coil_fixed", R"(name="ring_rx_coil_fixed")", R"(name="ring_rx_coil")"),
       "Internal error: hand_solver: URDF missing expected joint 'ring_rx_coil_fixed'"},
      {"a loop", edit_joint(right, "thumb_metacarpal_fixed", R"(<parent link="[^"]*")", "<parent link=\"" + ip_child + "\""),
       "Internal error: hand_solver: cycle detected while tracing joint 'thumb_rx_coil_fixed'"},
      {"not XML", "<robot", "Internal error: hand_solver: failed to parse URDF: "},
      {"a tx-base text", *gauge::reroot_to_tx_base(right), "Internal error: hand_solver: IK construction failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = hand_solver_build(c.urdf, true);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().to_string().starts_with(c.error)) << s.error().to_string();
  }
}

TEST(HandSolver, SolvesGaugesCoilPosesBackToTheirAngles) {
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right" : "left");
    const std::string urdf = sim::wearer_hand_urdf(right);
    auto s = hand_solver_build(urdf, right);
    ASSERT_TRUE(s) << s.error().to_string();
    auto chains = sdk::test::gauge_chains(urdf);
    ASSERT_TRUE(chains);
    std::mt19937 rng(right ? 11 : 12);
    const auto limits = ik_limits(right);
    double worst = 0;
    for (int trial = 0; trial < 10; ++trial) {
      std::array<double, 21> q{};
      for (std::size_t i = 0; i < 21; ++i) {
        const auto& j = limits[i];
        const double mid = (j.lower + j.upper) / 2, half = (j.upper - j.lower) / 2;
        q[i] = mid + std::uniform_real_distribution<double>(-0.6, 0.6)(rng) * half;
      }
      const EmfPoseArray poses = coil_poses(*chains, q);
      // The hand held still: the IK starts from its previous solution and smooths, so a jump across the joint
      // space takes it many frames; it is judged where it stands still.
      auto r = hand_solver_solve(*s, poses);
      if (trial == 0 && r) {
        // A new solver settles on its first frame rather than easing out of the rest pose.
        std::size_t k = 0;
        double first = 0;
        for (std::size_t f = 0; f < 5; ++f) {
          for (std::size_t i = 0; i < (f == 0 ? 5u : 4u); ++i) {
            first = std::max(first, std::abs(r->angles.fingers[f].angles[i] - q[k++]));
          }
        }
        EXPECT_LT(first, 2e-3) << "rad, the first frame";
      }
      std::array<double, 21> last{};
      for (int frame = 0; frame < 3000 && r; ++frame) {
        double change = 0;
        std::size_t k = 0;
        for (std::size_t f = 0; f < 5; ++f) {
          for (std::size_t i = 0; i < (f == 0 ? 5u : 4u); ++i, ++k) {
            change = std::max(change, std::abs(r->angles.fingers[f].angles[i] - last[k]));
            last[k] = r->angles.fingers[f].angles[i];
          }
        }
        if (change < 1e-10) break;
        r = hand_solver_solve(*s, poses);
      }
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->angles.header, poses.header);
      ASSERT_EQ(r->angles.fingers.size(), 5u);
      std::size_t k = 0;
      for (std::size_t f = 0; f < 5; ++f) {
        const auto& a = r->angles.fingers[f];
        for (std::size_t i = 0; i < (f == 0 ? 5u : 4u); ++i) worst = std::max(worst, std::abs(a.angles[i] - q[k++]));
        if (f > 0) {
          EXPECT_EQ(a.angles[4], 0.0);
        }
        EXPECT_GT(a.confidence, 0.8);
      }
      // 21 named frames, wrist first; the tips are the last frame of each finger and sit where gauge puts them.
      ASSERT_EQ(r->joint_frames.size(), 21u);
      EXPECT_EQ(r->joint_frames[0].name, "wrist");
      EXPECT_EQ(r->joint_frames[0].pose, core::schemas::Pose{});
      ASSERT_EQ(r->tip_poses.size(), 5u);
      std::array<double, 21> solved{};
      k = 0;
      for (std::size_t f = 0; f < 5; ++f) {
        for (std::size_t i = 0; i < (f == 0 ? 5u : 4u); ++i) solved[k++] = r->angles.fingers[f].angles[i];
      }
      k = 0;
      for (std::size_t f = 0; f < 5; ++f) {
        const std::size_t dof = f == 0 ? 5 : 4;
        const auto lm = gauge::landmark_poses(*chains, f, std::span<const double>(solved.data() + k, dof));
        k += dof;
        for (std::size_t l = 0; l < 4; ++l) {
          const auto& named = r->joint_frames[1 + 4 * f + l];
          EXPECT_EQ(named.name, hand_frame_names()[f][l]);
          const auto& p = named.pose.position;
          EXPECT_NEAR(p[0], lm[l].translation.x(), 1e-5) << named.name;
          EXPECT_NEAR(p[1], lm[l].translation.y(), 1e-5) << named.name;
          EXPECT_NEAR(p[2], lm[l].translation.z(), 1e-5) << named.name;
        }
        EXPECT_EQ(r->tip_poses[f], r->joint_frames[4 + 4 * f].pose);
      }
    }
    // Exact targets of reachable angles, rounded to the message's floats: back to the angles.
    EXPECT_LT(worst, 1e-4) << "rad";
  }
}

// The simulated wearer's hand opening and closing, followed at the EMF stream's 200 Hz and then after frames the
// solver never saw: each solved frame has the fingertips where the hand has them at that frame's device time, however
// many frames came in between. Without catching up, the IK trails by all the hand did in the gap (6 mm and more after
// a third of a second).
TEST(HandSolver, AFrameAfterAGapInDeviceTimeIsSolvedWhereTheHandIs) {
  for (bool right : {false, true}) {
    SCOPED_TRACE(right ? "right" : "left");
    sim::Identity id;
    id.type = sim::DeviceType::Glove;
    id.hand = right ? sim::Handedness::Right : sim::Handedness::Left;
    const sim::DeviceModel wearer(id, right ? 7 : 3);
    const std::string urdf = sim::wearer_hand_urdf(right);
    auto chains = sdk::test::gauge_chains(urdf);
    ASSERT_TRUE(chains);
    auto s = hand_solver_build(urdf, right);
    ASSERT_TRUE(s) << s.error().to_string();
    // The worst fingertip distance of a frame at `t` seconds since boot, and the solved frame's header.
    std::uint32_t seq = 0;
    const auto solve_at = [&](double t) {
      const auto truth = wearer.glove_truth(static_cast<std::uint64_t>(t * 1e6) + wearer.clock_offset_us());
      std::array<double, 21> q{};
      std::copy(truth->joint_angles.begin(), truth->joint_angles.end(), q.begin());
      EmfPoseArray poses = coil_poses(*chains, q);
      poses.header.seq = seq++;
      poses.header.timestamp_us = static_cast<std::uint64_t>(t * 1e6);
      const auto r = hand_solver_solve(*s, poses);
      EXPECT_TRUE(r) << r.error().to_string();
      double worst_mm = 0;
      std::size_t k = 0;
      for (std::size_t f = 0; f < 5 && r; ++f) {
        const std::size_t dof = f == 0 ? 5 : 4;
        const auto lm = gauge::landmark_poses(*chains, f, std::span<const double>(q.data() + k, dof));
        k += dof;
        const auto& p = r->joint_frames[4 + 4 * f].pose.position;
        worst_mm = std::max(worst_mm, (Eigen::Vector3d(p[0], p[1], p[2]) - lm[3].translation).norm() * 1000);
      }
      return worst_mm;
    };
    double t = 0.3, followed = 0;
    for (int frame = 0; frame < 40; ++frame, t += 0.005) followed = std::max(followed, solve_at(t));
    EXPECT_LT(followed, 0.5) << "mm, followed at the full rate";
    // Gaps: a few frames lost, a drained backlog, a stalled stream, and a device clock set back.
    for (double gap : {0.03, 0.4, 2.0, -1.0}) {
      SCOPED_TRACE(gap);
      t += gap;
      EXPECT_LT(solve_at(t), 0.5) << "mm, the first frame after the gap";
      for (int frame = 0; frame < 5; ++frame) EXPECT_LT(solve_at(t += 0.005), 0.5) << "mm, the frames after it";
    }
  }
}

TEST(HandSolver, FourPosesFailBeforeTheIk) {
  auto s = hand_solver_build(glove::builtin_hand_urdf(false), false);
  ASSERT_TRUE(s);
  EmfPoseArray four;
  four.poses.resize(4);
  auto r = hand_solver_solve(*s, four);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: hand_solver(Left): expected 5 EMF poses, got 4");
}

// A URDF limit 0.01 rad below what the hand does: warned once per 10 whole seconds, the value kept.
TEST(HandSolver, OvershootsWarnAtMostEveryTenSeconds) {
  const std::string wearer = sim::wearer_hand_urdf(true);
  auto chains = sdk::test::gauge_chains(wearer);
  ASSERT_TRUE(chains);
  std::array<double, 21> q{};
  const auto limits = ik_limits(true);
  for (std::size_t i = 0; i < 21; ++i) q[i] = (limits[i].lower + limits[i].upper) / 2;
  // The index PIP driven past gauge's own limit: the IK stops at that limit, which sits 0.01 rad above the URDF's.
  q[7] = limits[7].upper + 0.2;
  const double pip = limits[7].upper;
  const std::string narrowed = edit_joint(wearer, "index_finger_pip", R"(upper="[^"]*")",
                                          fmt::format("upper=\"{:.10f}\"", pip - 0.01));
  auto clock = std::make_shared<rt::ManualClock>();
  auto s = hand_solver_build(narrowed, true, clock);
  ASSERT_TRUE(s) << s.error().to_string();
  const EmfPoseArray poses = coil_poses(*chains, q);
  for (int warm = 0; warm < 30; ++warm) ASSERT_TRUE(hand_solver_solve(*s, poses));  // until the IK stands still
  clock->advance(std::chrono::seconds(60));
  log::Capture cap;
  const auto warnings = [&] {
    return cap.count(log::Level::Warn, kHandSolverTarget, "hand_solver(Right): gauge joint 'index_finger_pip' (index 7) overshoot ");
  };
  for (int second = 0; second <= 20; ++second) {
    auto r = hand_solver_solve(*s, poses);
    ASSERT_TRUE(r);
    EXPECT_GT(r->angles.fingers[1].angles[2], pip - 0.01 + 1e-6) << "not clamped to the URDF's limit";
    EXPECT_EQ(warnings(), second < 10 ? 1u : (second < 20 ? 2u : 3u)) << "second " << second;
    clock->advance(std::chrono::seconds(1));
  }
}

TEST(HandSolver, NoTransmitterJointGivesTheIdentityWithAWarningPerCall) {
  const std::string right(glove::builtin_hand_urdf(true));
  const std::string no_tx = edit_joint(right, "emf_tx_base_fixed", R"(name="emf_tx_base_fixed")", R"(name="emf_tx")");
  log::Capture cap;
  for (int i = 0; i < 2; ++i) {
    auto pose = hand_ik_model_from_urdf(no_tx);
    ASSERT_TRUE(pose);
    EXPECT_EQ(*pose, core::schemas::Pose{});
  }
  EXPECT_EQ(cap.count(log::Level::Warn, kHandIkTarget, "hand_ik: URDF missing 'emf_tx_base_fixed' joint"), 2u);
}

}  // namespace
}  // namespace hand_solver_test
}  // namespace zarn::sdk::algorithms
