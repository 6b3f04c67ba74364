// The check's whole sequence on the model, both sides: a follower hand whose positions are the last command,
// driven by the supervisor's events the way the check item applies them, with motor currents proportional to
// the commanded efforts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <zarn/nlohmann_json.hpp>
#include <set>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/cycle.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/joint_limits.hpp"

namespace zarn::doctor::opposition {
namespace {

using namespace std::chrono_literals;

// The follower's motor constant: amperes per unit of commanded effort.
constexpr double kCurrentPerEffort = 2.0;

struct RecordingSender : JointCommandSender {
  OppositionQcState* qc = nullptr;
  // What the item knows when it sends: the status read before the step and the force set since.
  OppositionStatus status;
  double force_n = 0;
  OppositionJointCommand last;
  bool left_table = false;
  bool right = false;
  std::expected<void, std::string> send_joint_command(const OppositionJointCommand& command, bool,
                                                      double) override {
    last = command;
    const JointLimitTable& table = joint_limits(right);
    for (std::size_t j = 0; j < kJoints; ++j) {
      const double p = command.position[static_cast<Eigen::Index>(j)];
      left_table = left_table || p < table[j].lower || p > table[j].upper;
    }
    if (status.state == OppositionState::Opposing && status.stage == OppositionStage::InternalForce) {
      record_stage_command(*qc, static_cast<std::uint8_t>(status.active_finger.value_or(0)), force_n, true);
    }
    return {};
  }
};

struct SequenceRun {
  OppositionQcReport report;
  std::vector<std::string> log;
  std::set<std::size_t> stage2_fingers;
  std::set<std::size_t> stalled;
  bool done = false;
  bool left_table = false;
};

// frozen_thumb: the thumb's joints stay where they started whatever is commanded.
SequenceRun run_sequence(HandSide side, bool frozen_thumb) {
  OppositionLog log;
  auto run = new_opposition_run_state(log, 1.2);
  EXPECT_TRUE(run);
  OppositionController& c = (*run)->controller();
  EXPECT_TRUE(c.set_thumb_preset(4));
  JointSnapshot hand;
  hand.side = side;
  OppositionQcState qc = new_qc_state(side == HandSide::right ? 1 : 0);
  RecordingSender sender;
  sender.qc = &qc;
  sender.right = side == HandSide::right;
  EXPECT_TRUE(start_opposition_controller(**run, hand));
  EXPECT_TRUE(c.set_internal_force(2.0));
  sender.force_n = 2.0;
  EXPECT_TRUE(c.begin_initialization(hand));
  StallSupervisor supervisor;
  supervisor.enabled = true;
  const auto t0 = std::chrono::steady_clock::time_point{};
  SequenceRun out;
  std::optional<std::chrono::steady_clock::time_point> approach_since;
  std::optional<std::size_t> approach_finger;
  for (int tick = 0; tick < 20000 && !out.done; ++tick) {
    const auto now = t0 + tick * 5ms;
    hand.time_ms = static_cast<std::uint64_t>(tick) * 5;
    OppositionObservation o = c.make_public_observation();
    for (std::size_t j = 0; j < kJoints; ++j) {
      o.sample.positions[j] = hand.positions[static_cast<Eigen::Index>(j)];
      o.sample.currents[j] = kCurrentPerEffort * sender.last.effort[static_cast<Eigen::Index>(j)];
      o.sample.online[j] = true;
    }
    o.sample.time_ms = hand.time_ms;
    if ((o.phase == 4 || o.phase == 5) && o.finger >= 1 && o.finger <= 4) ingest_observation(qc, o);
    const OppositionStatus status = c.controller_status();
    if (status.stage == OppositionStage::InternalForce) out.stage2_fingers.insert(*status.active_finger);
    // The item's stall rule: a finger that stays in the approach for 10 s is parked.
    if (status.stage == OppositionStage::Approach) {
      if (!approach_since || approach_finger != status.active_finger) {
        approach_since = now;
        approach_finger = status.active_finger;
      } else if (now - *approach_since >= 10s) {
        EXPECT_TRUE(c.begin_parking(hand));
        out.stalled.insert(*status.active_finger);
        approach_since.reset();
      }
    } else {
      approach_since.reset();
    }
    for (const SupervisorEvent& e : supervise_stall(supervisor, status, now)) {
      switch (e.kind) {
        case SupervisorEvent::Kind::StartFirstFinger: EXPECT_TRUE(c.start_first_finger()); break;
        case SupervisorEvent::Kind::SetInternalForce:
          EXPECT_TRUE(c.set_internal_force(e.force.value_or(0)));
          sender.force_n = e.force.value_or(0);
          break;
        case SupervisorEvent::Kind::ParkFinger: EXPECT_TRUE(c.begin_parking(hand)); break;
        case SupervisorEvent::Kind::Finish:
          EXPECT_TRUE(reset_controller(**run, hand));
          out.done = true;
          break;
      }
    }
    // The item sends after applying the events, knowing the state they left.
    sender.status = c.controller_status();
    EXPECT_TRUE(opposition_command_cycle(**run, hand, sender, 0.005));
    const JointVector before = hand.positions;
    hand.positions = sender.last.position;
    if (frozen_thumb) hand.positions.head<4>() = before.head<4>();
    hand.velocities = (hand.positions - before) / 0.005;
  }
  qc.sequence_completed = out.done;
  qc.clean_finish = true;
  out.report = build_qc_report(qc, default_qc_thresholds());
  out.log = log.lines();
  out.left_table = sender.left_table;
  return out;
}

class ClosedLoop : public ::testing::TestWithParam<HandSide> {};

TEST_P(ClosedLoop, ReachesDoneThroughAllFourFingersAndPassesTheQualityCheck) {
  const SequenceRun r = run_sequence(GetParam(), false);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.stage2_fingers, (std::set<std::size_t>{1, 2, 3, 4}));
  EXPECT_TRUE(r.stalled.empty());
  EXPECT_FALSE(r.left_table);
  for (const FingerQcResult& f : r.report.fingers) {
    std::string failed;
    for (std::string_view name : f.failed) failed += std::string(name) + " ";
    EXPECT_EQ(f.verdict, 0) << "finger " << int(f.finger) << " failed " << failed << " thumb means "
                            << f.stages[0].thumb_mean.value_or(-1) << " " << f.stages[1].thumb_mean.value_or(-1) << " "
                            << f.stages[2].thumb_mean.value_or(-1) << " finger means "
                            << f.stages[0].finger_mean.value_or(-1) << " " << f.stages[1].finger_mean.value_or(-1)
                            << " " << f.stages[2].finger_mean.value_or(-1);
  }
  EXPECT_EQ(r.report.verdict, 0);
  EXPECT_FALSE(r.report.reason);
  EXPECT_TRUE(r.report.missing.empty()) << nlohmann::ordered_json(r.report.missing).dump();
  ASSERT_GE(r.log.size(), 3U);
  EXPECT_EQ(r.log[0], "逐指对指：开始回到初始化姿态");
  EXPECT_EQ(r.log[1], "逐指对指：初始化参考已到位，可以开始食指");
  EXPECT_EQ(r.log[2], "逐指对指：准备拇指与食指，其余手指保持");
  EXPECT_EQ(r.log[3], "逐指对指：开始拇指 ↔ 食指，阶段 1 目标点接近");
  EXPECT_TRUE(r.log[4].starts_with("逐指对指：食指距离达标，误差 ")) << r.log[4];
  EXPECT_TRUE(r.log[4].ends_with(" mm，进入阶段 2 Jacobian 内力")) << r.log[4];
  EXPECT_EQ(r.log[5], "逐指对指：人工结束食指，向拇指侧摆并释放拇指");
  EXPECT_EQ(r.log[6], "逐指对指：准备拇指与中指，其余手指保持");
  EXPECT_EQ(r.log.back(), "逐指对指：四根手指全部完成");
}

// The thumb cannot follow: its commands stay within the lead limit of where it is, the pads never meet, and
// every finger is parked by the stall rule without a force stage; the run ends indeterminate.
TEST_P(ClosedLoop, AFrozenThumbReachesNoForceStage) {
  const SequenceRun r = run_sequence(GetParam(), true);
  EXPECT_FALSE(r.left_table);
  EXPECT_TRUE(r.done);
  EXPECT_TRUE(r.stage2_fingers.empty());
  EXPECT_EQ(r.stalled, (std::set<std::size_t>{1, 2, 3, 4}));
  EXPECT_EQ(r.report.verdict, 2);
  EXPECT_EQ(r.report.reason, 1);
}

INSTANTIATE_TEST_SUITE_P(BothSides, ClosedLoop, ::testing::Values(HandSide::left, HandSide::right),
                         [](const auto& info) { return info.param == HandSide::left ? "Left" : "Right"; });

}  // namespace
}  // namespace zarn::doctor::opposition
