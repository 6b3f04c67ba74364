/*
 * Tests the inverse kinematics solver, from fingertip targets to joint angles, errors, confidence
 * and landmarks. The fixture builds one right hand in two forms: the transmitter-base text is
 * loaded as chains that make targets by forward kinematics, and the wrist-base text goes to the
 * solver. Because the targets come from known angles inside the joint limits, they are reachable
 * and the errors can be held to tight bounds. A solver holds joint angles of its own, so solvers
 * that are compared must be fed the same frames in the same order.
 */
#include "zarn/gauge/api/solve_ik.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <random>
#include <vector>

#include "support.hpp"
#include "zarn/gauge/algo/mirror.hpp"
#include "zarn/gauge/algo/skeleton.hpp"
#include "zarn/gauge/api/urdf.hpp"
#include "zarn/gauge/log.hpp"

namespace zarn::gauge {
namespace solve_ik_test {  // its own names in the unity unit it shares
namespace {

std::mutex g_log_mutex;
std::vector<std::string> g_log;

// The level is folded into the text as a prefix, so a message logged at another level than Info
// fails the comparison of whole strings in LeftHandUsesMirroredLimits.
void capture(LogLevel level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_log_mutex);
  g_log.push_back(std::string(level == LogLevel::Info ? "info " : "other ") + std::string(target) + " " +
                  std::string(message));
}

class SolveIkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the wrist-base text is derived from tx_, and the chains are read from a
    // file holding that same tx_, so targets and solver describe one hand.
    tx_ = *build_urdf(base_urdf(), *parse_skeleton_json(builtin_skeleton(false)));
    wrist_ = *reroot_to_wrist_base(tx_);
    chains_ = *load_hand_chains(dir_.file("tx.urdf", tx_));
  }

  // The coil poses of a smooth finger trajectory, frame by frame.
  std::array<FingertipTarget, kFingerCount> frame_targets(int frame) {
    std::array<FingertipTarget, kFingerCount> t;
    const JointLimits limits = default_joint_limits();
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      std::vector<double> q(finger_joint_count(f));
      for (std::size_t j = 0; j < q.size(); ++j) {
        const JointLimit l = limits.fingers[f][j];
        // The swing is 0.3 of the range either side of the middle, so an angle stays between 20%
        // and 80% of its range. Limits of 0 and 1.5 would give 0.75 plus or minus 0.45, that is
        // 0.3 to 1.2. Adding j and f shifts the phase, so the joints do not move in step.
        q[j] = (l.lower + l.upper) / 2 + 0.3 * (l.upper - l.lower) * std::sin(0.05 * frame + j + f);
      }
      // The forward kinematics result is left in the chain itself, so end_pose has to be read
      // after this call and before the next one for the same finger.
      chain_fk(chains_.fingers[f], q);
      const ChainPose& e = chains_.fingers[f].end_pose;
      t[f].quaternion = {float(e.rotation.x()), float(e.rotation.y()), float(e.rotation.z()), float(e.rotation.w())};
      t[f].position = {float(e.translation.x()), float(e.translation.y()), float(e.translation.z())};
    }
    return t;
  }

  test::TempDir dir_;
  std::string tx_, wrist_;
  UrdfHandChains chains_;
};

TEST_F(SolveIkTest, TracksATrajectory) {
  auto solver = IkApiSolver::from_urdf_str(wrist_);
  ASSERT_TRUE(solver.has_value()) << solver.error().message();
  EXPECT_FALSE(solver->is_left());
  IkSolveOutput out;
  for (int frame = 0; frame < 60; ++frame) out = solver->solve(frame_targets(frame));
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    EXPECT_LT(out.position_error[f], 2e-3);
    EXPECT_GT(out.confidence[f], 0.9);
    EXPECT_EQ(out.confidence[f], ik_confidence(out.position_error[f]));
    EXPECT_LT(out.rotation_error_deg[f], 5.0);
  }
  // Landmarks: the fingertip of each finger at the returned angles, in the wrist frame.
  std::size_t k = 0;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    // The angles of all fingers lie end to end in one array, and k is where the current finger
    // starts. It advances by the finger's own joint count because the counts differ.
    const std::vector<double> q(out.joint_angles.begin() + k, out.joint_angles.begin() + k + finger_joint_count(f));
    k += q.size();
    const auto lm = landmark_poses(chains_, f, q);
    // A landmark pose takes seven floats, the quaternion with w last and then the translation. The
    // fourth pose, lm[3], therefore starts at 3 * 7 = 21, with w at 24 and the translation at 25
    // to 27.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out.landmarks[f][21 + 4 + c], static_cast<float>(lm[3].translation[c]));
    EXPECT_EQ(out.landmarks[f][21 + 3], static_cast<float>(lm[3].rotation.w()));
  }
}

TEST_F(SolveIkTest, ParallelEqualsSequentialBitForBit) {
  auto sequential = IkApiSolver::from_urdf_str(wrist_);
  auto parallel = IkApiSolver::from_urdf_str(wrist_);
  ASSERT_TRUE(sequential && parallel);
  ASSERT_TRUE(parallel->set_parallel(true).has_value());
  ASSERT_TRUE(parallel->set_parallel(true).has_value());  // builds the pool once
  for (int frame = 0; frame < 100; ++frame) {
    const auto targets = frame_targets(frame);
    const IkSolveOutput a = sequential->solve(targets);
    const IkSolveOutput b = parallel->solve(targets);
    // Comparing bytes is stricter than comparing values for zeros of opposite sign, and it lets
    // identical NaNs match, which == would not.
    ASSERT_EQ(std::memcmp(a.joint_angles.data(), b.joint_angles.data(), sizeof a.joint_angles), 0) << frame;
    ASSERT_EQ(std::memcmp(a.confidence.data(), b.confidence.data(), sizeof a.confidence), 0);
    ASSERT_EQ(std::memcmp(a.position_error.data(), b.position_error.data(), sizeof a.position_error), 0);
    ASSERT_EQ(std::memcmp(a.rotation_error_deg.data(), b.rotation_error_deg.data(), sizeof a.rotation_error_deg), 0);
    ASSERT_EQ(std::memcmp(a.landmarks.data(), b.landmarks.data(), sizeof a.landmarks), 0);
  }
  // Switched off, the pool stays and the solve runs in order.
  ASSERT_TRUE(parallel->set_parallel(false).has_value());
  // Frame 100 follows the last frame of the loop for both solvers, so they enter this solve with
  // the same past.
  const auto targets = frame_targets(100);
  const IkSolveOutput a = sequential->solve(targets), b = parallel->solve(targets);
  EXPECT_EQ(std::memcmp(a.joint_angles.data(), b.joint_angles.data(), sizeof a.joint_angles), 0);
}

TEST_F(SolveIkTest, ZeroQuaternionLeavesTheFingerAsStored) {
  auto solver = IkApiSolver::from_urdf_str(wrist_);
  ASSERT_TRUE(solver.has_value());
  auto targets = frame_targets(0);
  targets[2].quaternion = {0, 0, 0, 0};
  // Copied before solve() runs, so that the later comparison is with the angles held beforehand.
  const auto rest = std::vector<double>(solver->finger_solvers()[2].angles(2).begin(),
                                        solver->finger_solvers()[2].angles(2).end());
  const IkSolveOutput out = solver->solve(targets);
  EXPECT_TRUE(std::isnan(out.rotation_error_deg[2]));
  // The first two fingers take the angles 0 to 8, so finger 2 owns 9 to 12.
  EXPECT_EQ(std::vector<double>(out.joint_angles.begin() + 9, out.joint_angles.begin() + 13), rest);
  EXPECT_FALSE(std::isnan(out.rotation_error_deg[1]));
}

TEST_F(SolveIkTest, LeftHandUsesMirroredLimits) {
  {
    // The inner scope frees the mutex before the solvers are built. capture() takes the same
    // non-recursive mutex, so holding it across their construction would deadlock.
    std::lock_guard lock(g_log_mutex);
    g_log.clear();
  }
  set_log_sink(capture);
  auto right = IkApiSolver::from_urdf_str(wrist_);
  auto left = IkApiSolver::from_urdf_str(*mirror_urdf(wrist_));
  // The sink is removed before the first assertion that can leave the test, so later tests do not
  // log into g_log.
  set_log_sink(nullptr);
  ASSERT_TRUE(right && left);
  EXPECT_FALSE(right->is_left());
  EXPECT_TRUE(left->is_left());
  EXPECT_EQ(right->finger_solvers()[0].limits(), default_joint_limits());
  EXPECT_EQ(left->finger_solvers()[3].limits(), mirror_joint_limits(default_joint_limits()));
  std::lock_guard lock(g_log_mutex);
  EXPECT_EQ(g_log, (std::vector<std::string>{
                       "info zarn_gauge::api::solve_ik gauge IK solver: detected right-hand URDF, joint limits default",
                       "info zarn_gauge::api::solve_ik gauge IK solver: detected left-hand URDF, joint limits "
                       "Y-mirrored (X/Z joints flipped)"}));
}

TEST_F(SolveIkTest, ConstructionFailures) {
  auto tx = IkApiSolver::from_urdf_str(tx_);
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error().kind(), IkApiError::Kind::UrdfFormat);
  EXPECT_EQ(tx.error().message(),
            "URDF format error: expected wrist-base URDF (from CalibrationResult::urdf_xml()); inverse reroot failed");
  EXPECT_NE(tx.error().to_error().chain().find("missing expected joint 'emf_tx_base_fixed'"), std::string::npos);

  QpIkConfig bad;
  bad.gain = 0;
  auto cfg = IkApiSolver::from_urdf_str(wrist_, bad);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "config error during QpIkSolver from_urdf");
  EXPECT_EQ(cfg.error().source().message(), "QpIkConfig: gain must be in (0, 1] (got 0)");

  // A readable description whose thumb chain lacks a joint does not fit the 21-angle output.
  std::string four(wrist_);
  // The search text is 45 characters long, and the three trailing blanks bring its replacement to
  // the same length, so the rest of the description keeps its position.
  four.replace(four.find("<joint name=\"thumb_cmc_flex\" type=\"revolute\">"), 45,
               "<joint name=\"thumb_cmc_flex\" type=\"fixed\">   ");
  auto short_thumb = IkApiSolver::from_urdf_str(four);
  ASSERT_FALSE(short_thumb.has_value());
  EXPECT_EQ(short_thumb.error().kind(), IkApiError::Kind::Config);
}

TEST(IkConfidence, Table) {
  EXPECT_EQ(ik_confidence(0.0), 1.0);
  EXPECT_EQ(ik_confidence(0.01), 0.5);
  // Confidence reaches zero at 0.02 and is held there for larger errors instead of going negative.
  // NaN gives 0 as well.
  EXPECT_EQ(ik_confidence(0.02), 0.0);
  EXPECT_EQ(ik_confidence(0.5), 0.0);
  EXPECT_EQ(ik_confidence(std::numeric_limits<double>::quiet_NaN()), 0.0);
}

}  // namespace
}  // namespace solve_ik_test
}  // namespace zarn::gauge
