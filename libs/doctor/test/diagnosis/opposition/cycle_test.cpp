/*
 * Runs whole command cycles and checks what reaches the sender and the recorder. A cycle clamps
 * its time step, refuses a non-finite snapshot, takes targets from the limiter or from the engaged
 * controller, bounds positions and efforts, and then sends the command and records the outcome.
 * The limiter and the effort compensator are also tested alone. The last test shares one run
 * between two threads, with resets and status reads overlapping the cycles.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "diagnosis/opposition/follower.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/cycle.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/joint_limits.hpp"

namespace zarn::doctor::opposition {
namespace {

using testing::CapturingSender;
using testing::Follower;

TEST(OppositionCycle, DtIsClampedIntoItsRange) {
  // The range is 0.0001 to 0.05 s. Zero and negative steps are raised to the lower end, and a late
  // 0.2 s is cut to the upper one.
  for (auto [given, used] : {std::pair{0.0, 0.0001}, {0.2, 0.05}, {0.01, 0.01}, {-1.0, 0.0001}}) {
    Follower f;
    ASSERT_TRUE(opposition_command_cycle(*f.run, f.hand, f.sender, given));
    EXPECT_EQ(f.sender.dt, used) << given;
  }
}

TEST(OppositionCycle, TheReferenceSlewsAndActiveJointsJump) {
  // The controller is not started here, so the limiter's target is what the cycle follows. At 1
  // rad/s for 0.01 s, joint 4 moves 0.01 rad of the 0.5 asked for.
  Follower f(HandSide::left, 1.0);
  JointVector target = JointVector::Zero();
  target[4] = 0.5;
  ASSERT_TRUE(f.run->limiter().set_limiter_target(target));
  ASSERT_TRUE(opposition_command_cycle(*f.run, f.hand, f.sender, 0.01));
  EXPECT_NEAR(f.sender.last.position[4], 0.01, 1e-15);
  EXPECT_NEAR(f.sender.last.velocity[4], 1.0, 1e-12);
  EXPECT_FALSE(f.sender.finger_active);
  for (Eigen::Index j = 0; j < 20; ++j) {
    EXPECT_EQ(f.sender.last.kp[j], 3.0);
    EXPECT_EQ(f.sender.last.kd[j], 0.05);
  }

  // Engaged with a finger active, the task joints take the controller's positions with velocity 0.
  Follower g;
  ASSERT_TRUE(g.to_approach());
  const JointSnapshot at = g.hand;
  ASSERT_TRUE(opposition_command_cycle(*g.run, at, g.sender, 0.005));
  EXPECT_TRUE(g.sender.finger_active);
  // Read after the cycle, so this is the command that the same cycle sent. Joints 0 to 7 are the
  // thumb and the index finger.
  const JointVector command = g.controller().controller_snapshot().command;
  for (Eigen::Index j : {0, 1, 2, 3, 4, 5, 6, 7}) {
    EXPECT_EQ(g.sender.last.position[j], command[j]);
    EXPECT_EQ(g.sender.last.velocity[j], 0.0);
  }
}

TEST(OppositionCycle, CommandsStayWithinTheJointLimitTable) {
  Follower f;
  // Out of reach on purpose, so that the joints push upwards.
  JointVector target = JointVector::Constant(5.0);
  ASSERT_TRUE(f.run->limiter().set_limiter_target(target));
  f.hand.positions = JointVector::Constant(1.4);
  ASSERT_TRUE(opposition_command_cycle(*f.run, f.hand, f.sender, 0.05));
  for (std::size_t j = 0; j < 20; ++j) {
    const auto i = static_cast<Eigen::Index>(j);
    const JointLimit& limit = kLeftJointLimits[j];
    EXPECT_LE(f.sender.last.position[i], limit.upper);
    // The slew alone would bring a joint to 1.4 + 1.2 * 0.05 = 1.46. Where the table ends below
    // that, the position is cut and the velocity must be 0, so that the joint is not driven on
    // into its stop.
    if (1.4 + 0.06 > limit.upper) {
      EXPECT_EQ(f.sender.last.velocity[i], 0.0) << j;
    }
  }
}

TEST(OppositionCycle, LimiterRefusesBadSpeedsAndTargetsAndStartsFromTheSnapshot) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double speed : {0.0, -1.0, nan, std::numeric_limits<double>::infinity()}) {
    const auto l = new_target_limiter(speed);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), "max_speed_rad_s must be finite and positive");
  }
  // The smallest positive double is still accepted as a speed, so the limit is strictly above
  // zero.
  auto limiter = std::move(*new_target_limiter(std::numeric_limits<double>::denorm_min()));
  limiter = std::move(*new_target_limiter(1.0));
  JointVector bad = JointVector::Zero();
  bad[3] = nan;
  // The refused target leaves the zero target in place, which the step below relies on when it
  // moves downwards.
  EXPECT_EQ(limiter->set_limiter_target(bad).error(), "target must contain only finite values");
  JointSnapshot s;
  s.positions.setConstant(0.3);
  const auto step = limiter->limiter_step(s, 0.01);
  ASSERT_TRUE(step);
  EXPECT_NEAR(step->positions[0], 0.29, 1e-15);  // from the snapshot towards the zero target
  EXPECT_NEAR(step->velocities[0], -1.0, 1e-12);
  EXPECT_EQ(step->efforts, JointVector::Zero());
  JointSnapshot broken = s;
  broken.velocities[7] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(limiter->limiter_step(broken, 0.01).error(), "joint snapshot positions and velocities must be finite");
  // The snapshot still says 0.3, yet the result is 0.28 and not 0.29. After the first step the
  // limiter continues from its own reference, and the refused snapshot has neither moved nor
  // restarted it.
  EXPECT_NEAR(limiter->limiter_step(s, 0.01)->positions[0], 0.28, 1e-15);  // the bad snapshot changed nothing
}

TEST(OppositionCycle, CompensationClampsTheBiasTorquesToTheEffortLimit) {
  EffortCompensator compensator(1.0, 1.0);
  JointSnapshot s;
  s.positions.setConstant(0.4);
  s.velocities.setConstant(300.0);  // fast enough for torques beyond the limit
  // A separate model, updated with the same positions and velocities, gives the unclamped torques
  // to compare with.
  OppositionModelState model = model_for_side(HandSide::left);
  model.q = s.positions;
  model.qd = s.velocities;
  update_model_state(model);
  const auto efforts = compensator.compute_compensation(s);
  ASSERT_TRUE(efforts);
  // The two flags make sure that the posture exercises both branches, since otherwise the loop
  // could pass without a single clamped joint.
  bool clamped = false, passed = false;
  for (Eigen::Index j = 0; j < 20; ++j) {
    const double bias = model.bias_torques[j];
    if (std::abs(bias) > 1.0) {
      EXPECT_EQ((*efforts)[j], std::copysign(1.0, bias));
      clamped = true;
    } else {
      EXPECT_EQ((*efforts)[j], bias);
      passed = true;
    }
  }
  EXPECT_TRUE(clamped);
  EXPECT_TRUE(passed);
}

// No model exists until the first use. The reset with the other side builds the second one, and
// the computation after it reuses that model, so the count stays at 2.
TEST(OppositionCycle, TheCompensatorBuildsAModelPerSideChange) {
  EffortCompensator compensator(1.0, 1.0);
  EXPECT_FALSE(compensator.model_side());
  JointSnapshot s;
  ASSERT_TRUE(compensator.compute_compensation(s));
  EXPECT_EQ(compensator.models_built(), 1U);
  s.side = HandSide::right;
  ASSERT_TRUE(compensator.reset_compensation(s));
  EXPECT_EQ(compensator.model_side(), HandSide::right);
  ASSERT_TRUE(compensator.compute_compensation(s));
  EXPECT_EQ(compensator.models_built(), 2U);
}

TEST(OppositionCycle, EffortsAreCutToTheLimitWithTheirSign) {
  Follower f;
  ASSERT_TRUE(f.to_internal_force());
  // Far more force than the joints may deliver, so that the cut must act.
  ASSERT_TRUE(f.controller().set_internal_force(1000.0));
  f.cycle();
  f.cycle();
  const JointVector& e = f.sender.last.effort;
  EXPECT_LE(e.cwiseAbs().maxCoeff(), 1.0);
  // Equality shows that at least one joint reached the limit, which the bound above alone would
  // not.
  EXPECT_EQ(e.cwiseAbs().maxCoeff(), 1.0);
}

TEST(OppositionCycle, AnInvalidSnapshotIsRefusedEverywhere) {
  Follower f;
  JointSnapshot bad = f.hand;
  bad.positions[2] = std::nan("");
  const std::string error = "joint snapshot positions and velocities must be finite";
  EXPECT_EQ(opposition_command_cycle(*f.run, bad, f.sender, 0.005).error(), error);
  EXPECT_EQ(reset_opposition_to_snapshot(*f.run, bad).error(), error);
  // Nothing may be sent for a bad snapshot, and neither call may leave the run engaged.
  EXPECT_EQ(f.sender.sent, 0U);
  EXPECT_FALSE(f.run->engaged());
}

struct Hook : OppositionRecorderHook {
  // Atomic because is_active() may be asked from a cycling thread while a test changes it. The
  // records have no lock, so only the thread that runs the cycles may add to them.
  std::atomic<bool> active{true};
  std::vector<OppositionCycleRecord> records;
  bool is_active() const override { return active; }
  void record_cycle(const OppositionCycleRecord& r) override { records.push_back(r); }
};

struct FailingSender : JointCommandSender {
  std::expected<void, std::string> send_joint_command(const OppositionJointCommand&, bool, double) override {
    return std::unexpected("link down");
  }
};

TEST(OppositionCycle, AnActiveRecorderGetsEveryCycleWithTheOppositionSnapshot) {
  Follower f;
  ASSERT_TRUE(f.to_approach());
  auto hook = std::make_shared<Hook>();
  // Installed after the approach is reached, so the earlier cycles are not recorded and the counts
  // below start from zero.
  f.run->set_recorder_hook(hook);
  f.cycle();
  FailingSender failing;
  // A failed send is returned to the caller and still recorded, with the error, the requested 0.2
  // s and the 0.05 s actually used.
  EXPECT_EQ(opposition_command_cycle(*f.run, f.hand, failing, 0.2).error(), "link down");
  ASSERT_EQ(hook->records.size(), 2U);
  EXPECT_EQ(hook->records[0].opposition.status.state, OppositionState::Opposing);
  EXPECT_TRUE(hook->records[0].finger_active);
  EXPECT_FALSE(hook->records[0].send_error);
  EXPECT_EQ(hook->records[1].send_error, "link down");
  EXPECT_EQ(hook->records[1].requested_dt, 0.2);
  EXPECT_EQ(hook->records[1].dt, 0.05);
  hook->active = false;
  f.cycle();
  EXPECT_EQ(hook->records.size(), 2U);
}

// Cycles on one thread against resets, status reads and force changes on another (run under ThreadSanitizer).
TEST(OppositionCycle, CyclesAndResetsOnTwoThreads) {
  Follower f;
  ASSERT_TRUE(f.to_approach());
  std::atomic<bool> stop{false};
  std::atomic<bool> cycling{false};  // the other thread's work starts once the cycles have: the two overlap
  std::thread other([&] {
    while (!cycling) std::this_thread::yield();
    // Each thread has its own snapshot, and the sender belongs to the cycling thread. What they
    // share is the run and its log.
    JointSnapshot s;
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(reset_opposition_to_snapshot(*f.run, s));
      (void)f.controller().controller_status();
      (void)f.controller().set_internal_force(4.0);
      (void)f.log.lines();
    }
    stop = true;
  });
  JointSnapshot s;
  CapturingSender sender;
  auto hook = std::make_shared<Hook>();
  f.run->set_recorder_hook(hook);
  // Cycles for as long as the other thread works. Without the cycling flag, that thread could
  // finish before the first cycle and nothing would overlap.
  while (!stop) {
    // EXPECT and not ASSERT: an early return would skip the join, and destroying a joinable thread
    // terminates the program.
    EXPECT_TRUE(opposition_command_cycle(*f.run, s, sender, 0.005));
    cycling = true;
  }
  other.join();
  EXPECT_GT(sender.sent, 0U);
}

}  // namespace
}  // namespace zarn::doctor::opposition
