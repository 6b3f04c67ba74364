/*
 * Drives the opposition controller and its stall supervisor through their states and checks
 * timers, step sizes, refusals and log lines. A run goes through preset, initialisation, Ready,
 * first finger, Preparing and Opposing, where Approach gives way to InternalForce, and then
 * Parking before the next finger. Follower walks this path with a hand that obeys each command,
 * and tests that need a lagging or displaced hand pass their own snapshots to the controller step
 * instead. The supervisor test needs no controller, because it is fed a hand-written status and
 * made-up times.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fmt/format.h>

#include <limits>

#include "diagnosis/opposition/follower.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/controller.hpp"

namespace zarn::doctor::opposition {
namespace {

using testing::Follower;
using namespace std::chrono_literals;

TEST(OppositionController, ConfigurationChecksNameTheFirstBadField) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    // A plain function pointer, so the lambdas below cannot capture anything. That is why NaN
    // reaches them as the second argument.
    void (*change)(OppositionConfig&, double);
    std::string error;  // empty: accepted
  };
  // The first four cases must be accepted and mark the inclusive ends of the ranges: a
  // regularization weight of 0, a normal threshold of -1 and an alignment of 1.
  const Case cases[] = {
      {[](OppositionConfig&, double) {}, ""},
      {[](OppositionConfig& c, double) { c.regularization_weight = 0; }, ""},
      {[](OppositionConfig& c, double) { c.approach_normal_dot_threshold = -1; }, ""},
      {[](OppositionConfig& c, double) { c.compression_axis_alignment_min = 1; }, ""},
      {[](OppositionConfig& c, double) { c.alpha = 0; }, "alpha must be finite and positive"},
      {[](OppositionConfig& c, double n) { c.position_weight = n; }, "position_weight must be finite and positive"},
      {[](OppositionConfig& c, double) { c.regularization_weight = -1e-9; },
       "regularization_weight must be finite and non-negative"},
      {[](OppositionConfig& c, double) { c.approach_normal_dot_threshold = 0; },
       "approach_normal_dot_threshold must be finite and in [-1, 0)"},
      {[](OppositionConfig& c, double) { c.approach_normal_dot_threshold = -1.5; },
       "approach_normal_dot_threshold must be finite and in [-1, 0)"},
      {[](OppositionConfig& c, double) { c.compression_axis_alignment_min = 0; },
       "compression_axis_alignment_min must be finite and in (0, 1]"},
      {[](OppositionConfig& c, double) { c.approach_error_threshold_m[3] = -0.001; },
       "approach_error_threshold_m must be finite and non-negative"},
      {[](OppositionConfig& c, double n) { c.task_point_lateral_m[2] = n; }, "task_point_lateral_m must be finite"},
      {[](OppositionConfig& c, double) { c.park_abduction_rad = -0.1; },
       "park_abduction_rad must be finite and non-negative"},
      // The first failing check wins.
      {[](OppositionConfig& c, double n) {
         // Both fields are bad, and the speed is the one reported. The order of the checks is
         // therefore part of the behaviour.
         c.park_abduction_rad = -1;
         c.max_command_speed_rad_s = n;
       },
       "max_command_speed_rad_s must be finite and positive"},
  };
  for (const Case& c : cases) {
    OppositionConfig config = default_opposition_config();
    c.change(config, nan);
    const auto ok = check_config(config);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error();
    } else {
      ASSERT_FALSE(ok) << c.error;
      EXPECT_EQ(ok.error(), c.error);
    }
  }
  // The speed given to the run state is checked too, under its own name max_speed_rad_s and not
  // the configuration's max_command_speed_rad_s.
  OppositionLog log;
  for (double speed : {0.0, -1.0, nan}) {
    const auto run = new_opposition_run_state(log, speed);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "max_speed_rad_s must be finite and positive");
  }
}

// Preset 2 differs from the defaults in the thumb posture for the first entry, while its second
// entry is the default one. Preset 3 keeps the default approach thresholds.
TEST(OppositionController, TheDefaultConfigurationTakesPresetOne) {
  const OppositionConfig c = default_opposition_config();
  EXPECT_EQ(c.approach_error_threshold_m, (FingerArray{0.0025, 0.0047, 0.004, 0.0045, 0.0052}));
  EXPECT_EQ(c.thumb_regularization_scale, 1.0);
  EXPECT_EQ(thumb_preset(3).approach_error_threshold_m, presets::kDefault.approach_error_threshold_m);
  EXPECT_EQ(thumb_preset(2).thumb_preparation[0], (Quadruple{-0.3, 0.55, 1.35, 0.25}));
  EXPECT_EQ(thumb_preset(2).thumb_preparation[1], presets::kDefault.thumb_preparation[1]);
}

TEST(OppositionController, WrongStateOperationsAreRefusedAndChangeNothing) {
  Follower f;
  OppositionController& c = f.controller();
  // The messages are compared character for character. This one asks to complete the
  // finger-by-finger initialisation first, and the next says that the current finger has not yet
  // reached the sustained opposition stage.
  EXPECT_EQ(c.start_first_finger().error(), "请先完成逐指对指初始化");
  EXPECT_EQ(c.begin_parking(f.hand).error(), "当前手指尚未进入持续对指阶段");
  EXPECT_EQ(c.set_internal_force(-1).error(), "internal force must be finite and non-negative");
  EXPECT_EQ(c.set_internal_force(std::nan("")).error(), "internal force must be finite and non-negative");
  // The two refused forces must leave the starting value of 2 N in place.
  EXPECT_EQ(c.controller_status().internal_force_n, 2.0);
  ASSERT_TRUE(f.to_approach());
  // The message says to leave the current motion before switching the thumb posture. Preset 4,
  // chosen by to_approach(), and its 5 mm threshold must survive the refusal.
  EXPECT_EQ(c.set_thumb_preset(2).error(), "请先退出当前对指动作，再切换拇指准备姿态");
  EXPECT_EQ(c.preset_number(), 4);
  EXPECT_EQ(c.controller_status().approach_threshold_m, 0.005);
}

// A step of 0.2 s is treated as 0.05 s, so at 1.2 rad/s a joint moves by 0.06 rad and not by 0.24.
// The velocity is the move divided by the capped time: -0.06 / 0.05 = -1.2.
TEST(OppositionController, ALateStepMovesEachJointAtMostTheCappedStep) {
  Follower f;
  OppositionController& c = f.controller();
  f.hand.positions.setConstant(1.0);
  ASSERT_TRUE(c.begin_initialization(f.hand));
  const auto step = c.opposition_controller_step(f.hand, 0.2);
  ASSERT_TRUE(step);
  for (Eigen::Index j = 0; j < 20; ++j) {
    EXPECT_NEAR(step->targets.positions[j], 1.0 - 0.06, 1e-12);
    EXPECT_NEAR(step->targets.velocities[j], -1.2, 1e-9);
  }
}

TEST(OppositionController, TheApproachTimerRestartsAfterADip) {
  Follower f;
  ASSERT_TRUE(f.to_approach());
  OppositionController& c = f.controller();
  // At the preparation posture the pads are within the threshold and face each other.
  JointSnapshot near = f.hand;
  JointSnapshot far = f.hand;
  // Zeroes joints 4 to 7, the index finger, which takes its pad away from the thumb.
  far.positions.segment<4>(4).setZero();
  ASSERT_TRUE(c.opposition_controller_step(near, 0.01));
  ASSERT_TRUE(c.opposition_controller_step(near, 0.01));
  EXPECT_NEAR(c.controller_status().approach_timer_s, 0.02, 1e-12);
  ASSERT_TRUE(c.opposition_controller_step(far, 0.01));
  // One distant step clears the whole 0.02 s instead of pausing it, so only an unbroken hold can
  // complete the approach.
  EXPECT_EQ(c.controller_status().approach_timer_s, 0.0);
  EXPECT_EQ(c.controller_status().stage, OppositionStage::Approach);
  ASSERT_TRUE(c.opposition_controller_step(near, 0.01));
  EXPECT_NEAR(c.controller_status().approach_timer_s, 0.01, 1e-12);
  EXPECT_EQ(c.controller_status().stage, OppositionStage::Approach);
  // Five more steps bring the unbroken hold to 0.06 s, which is enough for the change of stage.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.opposition_controller_step(near, 0.01));
  EXPECT_EQ(c.controller_status().stage, OppositionStage::InternalForce);
  // The line reports that the index finger has reached the distance and enters stage 2. The
  // millimetre figure is cut out from between the fixed head and tail so that it can be compared
  // with the status.
  const std::string line = f.log.lines().back();
  const std::string head = "逐指对指：食指距离达标，误差 ", tail = " mm，进入阶段 2 Jacobian 内力";
  ASSERT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
  const std::string mm = line.substr(head.size(), line.size() - head.size() - tail.size());
  EXPECT_EQ(mm, fmt::format("{:.1f}", c.controller_status().distance_m * 1000));  // one decimal, as "2.1"
  EXPECT_EQ(mm.size() - mm.find('.'), 2U) << mm;
}

// The normal row (a twelfth least-squares row) enters only with a positive weight.
TEST(OppositionController, TheNormalRowChangesTheApproachOnlyWhenWeighted) {
  // Runs a fresh controller with the given weight up to its first approach step and returns the
  // commanded positions. It creates the controller itself because Follower takes no configuration.
  auto first_approach_step = [](double normal_weight) {
    OppositionConfig config = default_opposition_config();
    config.normal_opposition_weight = normal_weight;
    OppositionLog log;
    auto c = std::move(*OppositionController::create(log, config));
    EXPECT_TRUE(c->set_thumb_preset(4));
    JointSnapshot hand;
    EXPECT_TRUE(c->begin_initialization(hand));
    // From the zero posture a single step completes the initialisation, otherwise
    // start_first_finger would refuse.
    EXPECT_TRUE(c->opposition_controller_step(hand, 0.005));
    EXPECT_TRUE(c->start_first_finger());
    std::optional<ControllerStep> step;
    while (c->controller_status().state != OppositionState::Opposing) step = *c->opposition_controller_step(hand, 0.05);
    // Places the hand where the last preparation command put it, so both weights start the
    // approach from a hand that has caught up.
    hand.positions = step->targets.positions;
    return c->opposition_controller_step(hand, 0.005)->targets.positions;
  };
  const JointVector plain = first_approach_step(0);
  const JointVector weighted = first_approach_step(0.5);
  EXPECT_GT((plain.head<8>() - weighted.head<8>()).cwiseAbs().maxCoeff(), 1e-9);
  // The other three fingers take no part in the index finger's task, so their commands must match
  // exactly and not just closely.
  EXPECT_EQ(plain.tail<12>(), weighted.tail<12>());
}

// A finger held back from its command: the command sits at the lead limit close to the thumb, the joints stay
// put, and after the contact settle time the stage changes on that evidence.
TEST(OppositionController, AHeldCommandCloseToTheThumbCountsAsContact) {
  // Searches for a suitable posture instead of fixing one: a single thumb or index joint is
  // displaced by up to 0.5 rad, each time on a fresh run. The distance must lie above the 5 mm
  // approach threshold, so that only contact can end the stage, and at most at 12 mm.
  std::optional<JointSnapshot> held;
  for (Eigen::Index joint : {4, 6, 7, 0, 2, 3}) {
    for (double offset : {-0.4, 0.4, -0.5, 0.5, -0.35, 0.35}) {
      Follower f;
      ASSERT_TRUE(f.to_approach());
      JointSnapshot s = f.hand;
      s.positions[joint] += offset;
      ASSERT_TRUE(f.controller().opposition_controller_step(s, 0.005));
      const OppositionStatus st = f.controller().controller_status();
      if (st.lead_limited && st.distance_m > 0.005 && st.distance_m <= 0.012 && st.normal_dot <= -0.05 &&
          st.axis_alignment >= 0.2) {
        held = s;
        break;
      }
    }
    // The inner break leaves only the loop over offsets, so this one ends the search over joints.
    if (held) break;
  }
  ASSERT_TRUE(held) << "no held posture close to the thumb";
  Follower f;
  ASSERT_TRUE(f.to_approach());
  OppositionController& c = f.controller();
  // 30 steps of 0.005 s make 0.15 s, still short of the 0.2 s needed.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(c.opposition_controller_step(*held, 0.005));
  EXPECT_EQ(c.controller_status().stage, OppositionStage::Approach);
  EXPECT_NEAR(c.controller_status().contact_timer_s, 0.15, 1e-9);
  EXPECT_EQ(c.controller_status().approach_timer_s, 0.0);
  int steps = 30;
  // The bound of 60 keeps the test from hanging if the stage never changes.
  while (c.controller_status().stage == OppositionStage::Approach && steps < 60) {
    ASSERT_TRUE(c.opposition_controller_step(*held, 0.005));
    ++steps;
  }
  EXPECT_GE(steps, 40);  // 0.2 s of contact, give or take the rounding of the timer's sum
  EXPECT_LE(steps, 41);
  EXPECT_TRUE(f.log.lines().back().starts_with("逐指对指：食指实测已顶住，误差 ")) << f.log.lines().back();
}

// The supervisor keeps its progress between calls, so the calls form one sequence and cannot be
// reordered. Times are offsets from a fixed origin, which keeps the test independent of the real
// clock.
TEST(OppositionController, TheSupervisorStepsTheForceThenParksAndFinishesOnce) {
  using Kind = SupervisorEvent::Kind;
  StallSupervisor sup;
  OppositionStatus s;
  const auto t0 = std::chrono::steady_clock::time_point{};
  s.state = OppositionState::Ready;
  EXPECT_TRUE(supervise_stall(sup, s, t0).empty());  // not enabled yet
  sup.enabled = true;
  EXPECT_EQ(supervise_stall(sup, s, t0), (std::vector<SupervisorEvent>{{std::nullopt, Kind::StartFirstFinger}}));
  s.state = OppositionState::Opposing;
  s.stage = OppositionStage::Approach;
  s.active_finger = 1;
  EXPECT_TRUE(supervise_stall(sup, s, t0).empty());
  s.stage = OppositionStage::InternalForce;
  // The hold time runs from the first call in InternalForce. Each force is held for 1000 ms:
  // nothing happens at 999, then 4 N follows at 1000, 6 N at 2000, and at 3000 the force drops to
  // 0 before the finger is parked.
  const std::vector<std::pair<std::chrono::milliseconds, std::vector<SupervisorEvent>>> steps{
      {0ms, {{2.0, Kind::SetInternalForce}}},
      {999ms, {}},
      {1000ms, {{4.0, Kind::SetInternalForce}}},
      {1500ms, {}},
      {2000ms, {{6.0, Kind::SetInternalForce}}},
      {3000ms, {{0.0, Kind::SetInternalForce}, {std::nullopt, Kind::ParkFinger}}},
  };
  for (const auto& [at, events] : steps) EXPECT_EQ(supervise_stall(sup, s, t0 + at), events) << at.count();
  s.state = OppositionState::Parking;
  s.stage = OppositionStage::None;
  EXPECT_TRUE(supervise_stall(sup, s, t0 + 3005ms).empty());
  s.state = OppositionState::Done;
  EXPECT_EQ(supervise_stall(sup, s, t0 + 4s), (std::vector<SupervisorEvent>{{std::nullopt, Kind::Finish}}));
  // Finish is reported once, after which the supervisor has switched itself off.
  EXPECT_TRUE(supervise_stall(sup, s, t0 + 5s).empty());
  EXPECT_FALSE(sup.enabled);
}

TEST(OppositionController, ParkingSwingsTheFingerTowardsTheThumbAndFreesTheThumb) {
  Follower f;
  ASSERT_TRUE(f.to_internal_force());
  ASSERT_TRUE(f.controller().begin_parking(f.hand));
  EXPECT_EQ(f.log.lines().back(), "逐指对指：人工结束食指，向拇指侧摆并释放拇指");
  // Preparing is reached when the index finger is parked and the next one takes over, so finger 2
  // is already active here. The parked finger keeps joint 5 at 0.28 rad, and joint 4 is back at
  // zero.
  ASSERT_TRUE(f.cycle_until([](const OppositionStatus& s) { return s.state == OppositionState::Preparing; }));
  EXPECT_EQ(*f.controller().controller_status().active_finger, 2U);
  EXPECT_NEAR(std::abs(f.hand.positions[5]), 0.28, 1e-9);
  EXPECT_NEAR(f.hand.positions[4], 0.0, 1e-9);
}

}  // namespace
}  // namespace zarn::doctor::opposition
