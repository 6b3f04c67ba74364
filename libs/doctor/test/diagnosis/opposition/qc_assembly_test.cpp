/*
 * Checks how the record of an opposition run is turned into the evaluation's input and into the
 * finished report. Both take the run, a flag for a completed sequence, a flag for a clean finish,
 * the device name and an optional controller name. The tests feed them a run with a few timestamps
 * or a fresh one, then look at the fixed facts, the time span, the independence from later changes
 * to the run, and the reasons behind a verdict.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/qc_assembly.hpp"

namespace zarn::doctor::opposition {
namespace {

// The tests here look at the time alone, so the rest of the sample stays default-made.
WindowSample at(std::uint64_t time_ms) { return {time_ms, {}}; }

// A run whose samples lie only in the middle and ring fingers' series.
OppositionQcState two_finger_run() {
  OppositionQcState run = new_qc_state(1);
  // The times are out of order inside the windows and spread over two fingers, so the span 200 to
  // 900 comes out only if every sample is compared. Taking the first and last sample of a window
  // would miss it.
  run.fingers[1].stages[0].window = {at(500), at(300)};
  run.fingers[1].stages[2].window = {at(700)};
  run.fingers[2].release.window = {at(200), at(900), at(400)};
  // The optional must hold a value before the next line can reach into it.
  run.fingers[2].expected_direction = JointValues{};
  run.fingers[2].expected_direction->at(9) = 0.5;
  return run;
}

TEST(OppositionQcAssembly, FillsTheFixedFactsOfTheCheck) {
  const OppositionQcInput input = opposition_qc_input(two_finger_run(), 1, 1, "ZH2J0001", "preset 4");
  EXPECT_EQ(input.device_type, "zarn_hand_2");
  EXPECT_EQ(input.topics, (std::vector<std::string>{"joint_states", "joint_diagnostics"}));
  EXPECT_EQ(input.thresholds.profile_id, "zarn-hand2-opposition/default/v1");
  EXPECT_EQ(input.thresholds.settle_time_ms, 300U);
  EXPECT_EQ(input.thresholds.plateau_window_ms, 300U);
  EXPECT_EQ(input.span.first, 200U);
  EXPECT_EQ(input.span.second, 900U);
  EXPECT_EQ(input.info.device, "ZH2J0001");
  EXPECT_EQ(input.info.controller, "preset 4");
  EXPECT_TRUE(input.sequence_completed);
  EXPECT_TRUE(input.clean_finish);
}

TEST(OppositionQcAssembly, ARunWithoutSamplesHasNoSpan) {
  // A fresh record has no times to compare, so both ends of the span stay empty and do not become
  // 0. A missing controller name turns into an empty string.
  const OppositionQcInput input = opposition_qc_input(new_qc_state(0), 0, 0, "ZH2J0001", std::nullopt);
  EXPECT_FALSE(input.span.first);
  EXPECT_FALSE(input.span.second);
  EXPECT_EQ(input.info.controller, "");
  EXPECT_FALSE(input.sequence_completed);
  EXPECT_FALSE(input.clean_finish);
}

TEST(OppositionQcAssembly, KeepsItsOwnCopyOfTheRun) {
  OppositionQcState run = two_finger_run();
  const OppositionQcInput input = opposition_qc_input(run, 1, 1, "ZH2J0001", std::nullopt);
  const OppositionQcReport report = assemble_opposition_qc(run, 1, 1, "ZH2J0001", std::nullopt);
  // The check goes on changing its record after an early exit.
  run.fingers[1].stages[0].window.front().time_ms = 5;
  run.fingers[2].release.window.push_back(at(5000));
  run.fingers[2].expected_direction->at(9) = 2;
  run.side = 0;
  // The changes above cover an element in place, a grown window, a value inside an optional and a
  // plain member. A copy that shared any of them would show it here.
  EXPECT_EQ(input.state.fingers[1].stages[0].window.front().time_ms, 500U);
  EXPECT_EQ(input.state.fingers[2].release.window.size(), 3U);
  EXPECT_EQ(input.state.fingers[2].expected_direction->at(9), 0.5);
  EXPECT_EQ(input.state.side, 1);
  // The later times 5 and 5000 would have widened the span had the report read the run again.
  EXPECT_EQ(report.first_time_ms, 200U);
  EXPECT_EQ(report.last_time_ms, 900U);
  EXPECT_EQ(report.side, 1);
}

TEST(OppositionQcAssembly, TheEvaluationSeesTheDeviceTopicsAndFlags) {
  const OppositionQcReport done = assemble_opposition_qc(two_finger_run(), 1, 0, "ZH2J0001", "preset 4");
  EXPECT_EQ(done.device_type, "zarn_hand_2");
  EXPECT_EQ(done.topics, (std::vector<std::string>{"joint_states", "joint_diagnostics"}));
  EXPECT_EQ(done.info.device, "ZH2J0001");
  EXPECT_EQ(done.info.controller, "preset 4");
  EXPECT_EQ(done.thresholds.profile_id, "zarn-hand2-opposition/default/v1");
  // Both runs below get verdict 2; the reason tells them apart, 2 for an unclean finish and 1 for
  // a sequence that was not completed.
  EXPECT_EQ(done.verdict, 2);
  EXPECT_EQ(done.reason, 2);  // completed, but the shutdown was not clean
  // An early exit: a fresh record and the sequence not completed.
  const OppositionQcReport early = assemble_opposition_qc(new_qc_state(1), 0, 1, "ZH2J0001", std::nullopt);
  EXPECT_EQ(early.verdict, 2);
  EXPECT_EQ(early.reason, 1);
  EXPECT_FALSE(early.first_time_ms);
  EXPECT_FALSE(early.last_time_ms);
}

}  // namespace
}  // namespace zarn::doctor::opposition
