/*
 * Turns hand-made observations and command records into quality reports and checks the verdict,
 * the reason, the missing items and the JSON form. RunBuilder plays the controller's part: it
 * feeds one OppositionQcState with stamped samples and sent commands, and report() evaluates that
 * state against the default thresholds. Most tests build a complete passing run first and then
 * spoil one thing, so the changed result can be traced to it. The order matters, because samples,
 * commands and the two end flags all accumulate in the same state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <zarn/nlohmann_json.hpp>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/contract.hpp"

namespace zarn::doctor::opposition {
namespace {

// Raw currents put on one joint each. The direction entries are 1 by default, so the projected
// level equals the number written here.
struct StageLevels {
  double thumb;
  double finger;
  double inactive;
};

// A finger's run as the controller reports it: the force stages start, each stage holds with two samples whose
// currents project to the given levels, then the release.
struct RunBuilder {
  // Open to the tests, which edit it directly after a run, for example to clear clean_finish or to
  // set lead_saturated on one finger.
  OppositionQcState state = new_qc_state(1);
  std::uint64_t time_ms = 0;
  std::uint16_t error_code = 0;

  // Puts 1 in the direction at the finger's first joint, index 4 * finger: joint 4 for finger 1,
  // joint 16 for finger 4. For finger 0 that index is the thumb's own joint 0, so the finger's
  // direction and current overwrite the thumb's there.
  OppositionObservation observation(std::uint8_t finger, std::uint8_t phase, std::uint8_t stage_state,
                                    std::optional<double> force, StageLevels levels, double thumb_direction = 1) {
    OppositionObservation o;
    o.finger = finger;
    o.phase = phase;
    o.stage_state = stage_state;
    o.force_target = force;
    // Within the default limits: 0.004 is below 0.012, -0.8 is below -0.05 and 0.9 is above 0.2.
    o.approach = {0.004, -0.8, 0.9};
    JointValues d{};
    d[0] = thumb_direction;
    d[4 * finger] = 1;
    o.expected_direction = d;
    o.sample.time_ms = time_ms;
    // Advanced after the stamp is taken, so the first observation is stamped 0, the next 100, and
    // so on across fingers.
    time_ms += 100;
    o.sample.currents[0] = levels.thumb;
    o.sample.currents[4 * finger] = levels.finger;
    // The idle current must sit on a finger that is not under test: joint 8 when finger 1 is
    // tested, otherwise joint 4.
    o.sample.currents[finger == 1 ? 8 : 4] = levels.inactive;
    o.sample.online.fill(true);
    o.sample.error_codes[5] = error_code;
    return o;
  }
  // Makes nine observations, which is 900 ms of stamps: one start, two for each of the three
  // forces and two for the release. The start has stage state 1 and does not count as a stage
  // sample.
  void finger(std::uint8_t n, const std::array<StageLevels, 3>& stages, StageLevels release = {0.01, 0.05, 0.01}) {
    ingest_observation(state, observation(n, 4, 1, 2.0, {}));
    for (std::size_t k = 0; k < 3; ++k) {
      for (int i = 0; i < 2; ++i) ingest_observation(state, observation(n, 4, 2, kStageForces[k], stages[k]));
      record_stage_command(state, n, kStageForces[k], true);
    }
    for (int i = 0; i < 2; ++i) ingest_observation(state, observation(n, 5, 0, 0.0, release));
  }
  // Levels chosen to pass: the thumb rises by 0.06 per stage where 0.05 is needed, and the idle
  // current of 0.05 stays far below 1.2 times the finger's. The end flags are set by hand because
  // finger() leaves them alone.
  void all_fingers() {
    for (std::uint8_t n = 1; n <= 4; ++n) finger(n, {{{0.10, 0.2, 0.05}, {0.16, 0.3, 0.05}, {0.22, 0.4, 0.05}}});
    state.sequence_completed = true;
    state.clean_finish = true;
  }
  OppositionQcReport report() const { return build_qc_report(state, default_qc_thresholds()); }
};

bool failed(const FingerQcResult& f, std::string_view name) {
  return std::find(f.failed.begin(), f.failed.end(), name) != f.failed.end();
}

TEST(OppositionQc, ACompleteCleanRunPasses) {
  RunBuilder b;
  b.all_fingers();
  const OppositionQcReport r = b.report();
  EXPECT_EQ(r.verdict, 0);
  EXPECT_FALSE(r.reason);
  EXPECT_TRUE(r.missing.empty());
  EXPECT_EQ(r.first_time_ms, 100U);  // the first observation of each finger only starts the stages
  EXPECT_EQ(r.fingers[0].criteria.size(), 12U);
  EXPECT_EQ(r.fingers[0].criteria[0].name, "approach_and_geometry");
  EXPECT_EQ(r.fingers[3].criteria[11].name, "all_commands_sent");
  EXPECT_EQ(finger_result_label(r.fingers[0].verdict), "PASS");
  EXPECT_EQ(stage_label(r.fingers[0].stages[2].validity), "COMPLETE");
  EXPECT_EQ(result_kind(r.verdict), 0);
}

TEST(OppositionQc, ForceTargetsBelongToAStageWithinOneHundredth) {
  EXPECT_EQ(stage_of_force(4.005), 1U);
  EXPECT_FALSE(stage_of_force(4.02));
  EXPECT_EQ(stage_of_force(1.995), 0U);
  RunBuilder b;
  // 4.02 is 0.02 away from the 4 N stage and is dropped, while 4.005 is 0.005 away and counts. The
  // single count in stage 1 proves both.
  ingest_observation(b.state, b.observation(1, 4, 2, 4.02, {0.1, 0.1, 0}));
  ingest_observation(b.state, b.observation(1, 4, 2, 4.005, {0.1, 0.1, 0}));
  EXPECT_EQ(b.state.fingers[0].stages[1].count, 1U);
  EXPECT_EQ(b.state.fingers[0].stages[0].count + b.state.fingers[0].stages[2].count, 0U);
}

TEST(OppositionQc, ADirectionWithoutAThumbPartInvalidatesItsStage) {
  RunBuilder b;
  b.all_fingers();
  // Arrives after finger 2 already has two good samples at 4 N. One bad direction still voids the
  // whole stage, so its means and plateau disappear instead of being computed from the good
  // samples.
  ingest_observation(b.state, b.observation(2, 4, 2, 4.0, {0.16, 0.3, 0.05}, 0.0));
  const OppositionQcReport r = b.report();
  const FingerQcResult& middle = r.fingers[1];
  EXPECT_TRUE(failed(middle, "force_stages_complete"));
  EXPECT_EQ(middle.stages[1].validity, 1);
  EXPECT_FALSE(middle.stages[1].thumb_mean);
  EXPECT_FALSE(middle.stages[1].finger_mean);
  EXPECT_FALSE(middle.stages[1].inactive_mean);
  EXPECT_FALSE(middle.stages[1].plateau);
  EXPECT_EQ(middle.verdict, 2);
  EXPECT_EQ(r.missing, (std::vector<std::string>{"finger_2_force_4N"}));
  EXPECT_EQ(r.verdict, 2);
  EXPECT_EQ(r.reason, 1);
}

// Each step is checked separately: 0.10 to 0.14 fails although the total rise to 0.22 is large,
// and a stage without a mean fails too.
TEST(OppositionQc, CurrentsMustStepUpByTheStepMinimum) {
  EXPECT_TRUE(current_steps_up({0.10, 0.16, 0.22}, 0.05));
  EXPECT_FALSE(current_steps_up({0.10, 0.14, 0.22}, 0.05));
  EXPECT_FALSE(current_steps_up({0.10, std::nullopt, 0.22}, 0.05));
  RunBuilder b;
  b.finger(1, {{{0.10, 0.2, 0.05}, {0.14, 0.3, 0.05}, {0.22, 0.4, 0.05}}});
  b.state.sequence_completed = b.state.clean_finish = true;
  EXPECT_TRUE(failed(b.report().fingers[0], "current_step_response"));
}

TEST(OppositionQc, InactiveCurrentsUpToTheRatioAreIsolated) {
  for (bool beyond : {false, true}) {
    RunBuilder b;
    // Computed as a product so that it lands exactly on the limit, ratio 1.2 times the finger
    // level 0.4. The next double above it must already fail, which makes the limit inclusive.
    const double inactive = 1.2 * 0.4;
    b.finger(1, {{{0.10, 0.2, 0.05}, {0.16, 0.3, 0.05}, {0.22, 0.4, beyond ? std::nextafter(inactive, 1.0) : inactive}}});
    b.state.sequence_completed = b.state.clean_finish = true;
    EXPECT_EQ(failed(b.report().fingers[0], "inactive_finger_isolation"), beyond);
  }
}

// The plateau is the spread of joint positions within the stage. Two early samples give 0.02 from
// thumb joint 2, and the jump of 5 on joint 9 is ignored because it belongs to finger 2.
TEST(OppositionQc, APlateauUsesEverySampleWhenTooFewAreSettled) {
  StageStats s;
  JointSample a, b;
  JointValues d{};
  d[0] = d[4] = 1;
  a.time_ms = 1000;
  b.time_ms = 1100;
  b.positions[2] = 0.02;
  b.positions[9] = 5;  // another finger's joint does not count
  accumulate_sample(s, 1, a, d);
  accumulate_sample(s, 1, b, d);
  EXPECT_EQ(motion_plateau(s, 1, default_qc_thresholds()), 0.02);
  // With a long stage only the settled tail counts.
  JointSample c;
  // These two samples come about four seconds later and share one position, so their spread is 0.
  // Had the samples at 1000 and 1100 ms still counted, the result would have stayed 0.02.
  c.time_ms = 5000;
  c.positions[2] = 0.02;
  JointSample e = c;
  e.time_ms = 5100;
  accumulate_sample(s, 1, c, d);
  accumulate_sample(s, 1, e, d);
  EXPECT_EQ(motion_plateau(s, 1, default_qc_thresholds()), 0.0);
}

// The builder puts the code on joint 5, one of finger 1's joints, which is why finger 1's
// criterion is the one read.
TEST(OppositionQc, ErrorCodesFrom0x1000AreBlocking) {
  for (auto [code, blocking] : {std::pair<std::uint16_t, bool>{0x0FFF, false}, {0x1000, true}}) {
    RunBuilder b;
    b.error_code = code;
    b.all_fingers();
    EXPECT_EQ(failed(b.report().fingers[0], "no_blocking_error_codes"), blocking) << code;
  }
}

// An unfinished sequence gives verdict 2 with reason 1, and an unclean finish gives reason 2. A
// complete run with one weak finger gives verdict 1 with reason 0.
TEST(OppositionQc, TheRunsEndDecidesTheVerdict) {
  RunBuilder unfinished;
  unfinished.all_fingers();
  unfinished.state.sequence_completed = false;
  const OppositionQcReport r = unfinished.report();
  EXPECT_EQ(r.verdict, 2);
  EXPECT_EQ(r.reason, 1);
  EXPECT_EQ(result_kind(r.verdict), 2);

  RunBuilder unsafe;
  unsafe.all_fingers();
  unsafe.state.clean_finish = false;
  EXPECT_EQ(unsafe.report().reason, 2);

  RunBuilder weak;
  weak.all_fingers();
  weak.state.fingers[2].lead_saturated = true;
  EXPECT_EQ(weak.report().verdict, 1);
  EXPECT_EQ(weak.report().reason, 0);
  EXPECT_EQ(finger_result_label(weak.report().fingers[2].verdict), "FAIL");
}

TEST(OppositionQc, AnUnexpectedCommandFailsEveryFingersCommands) {
  // Finger 5 and finger 0 lie outside 1 to 4, and 3 N matches no stage. Such a command cannot be
  // pinned on one finger, so all four lose their commands criterion.
  for (auto [finger, force] : {std::pair<std::uint8_t, double>{5, 2.0}, {1, 3.0}, {0, 2.0}}) {
    RunBuilder b;
    b.all_fingers();
    record_stage_command(b.state, finger, force, true);
    const OppositionQcReport r = b.report();
    EXPECT_EQ(r.missing, (std::vector<std::string>{"finger_1_commands", "finger_2_commands", "finger_3_commands",
                                                   "finger_4_commands"}));
  }
  RunBuilder unsent;
  unsent.all_fingers();
  // Finger and force are valid here, but a command reported as not sent raises the same flag.
  record_stage_command(unsent.state, 2, 4.0, false);
  EXPECT_TRUE(unsent.state.unexpected_command);
}

TEST(OppositionQc, BadObservationsAreFlagged) {
  RunBuilder b;
  b.all_fingers();
  OppositionObservation o = b.observation(3, 4, 2, 2.0, {});
  o.approach.normal_dot = std::nan("");
  ingest_observation(b.state, o);
  ingest_observation(b.state, b.observation(0, 4, 2, 2.0, {}));
  EXPECT_TRUE(b.state.invalid_observation);
  EXPECT_EQ(b.report().missing.front(), "invalid_public_observation");
}

TEST(OppositionQc, TheJsonFormCarriesTheContract) {
  RunBuilder b;
  b.all_fingers();
  OppositionQcInput input;
  input.state = b.state;
  // The end flags and the stamp span are passed beside the state, so the caller has to fill them
  // in as well.
  input.sequence_completed = input.clean_finish = true;
  input.span = sample_stamp_span(b.state);
  input.info = {"ZH2J0001", "preset 4"};
  const nlohmann::ordered_json j = to_json(evaluate_opposition_qc(input));
  EXPECT_EQ(j["contract_id"], "zarn-hand2-opposition-qc/v2");
  EXPECT_EQ(j["motion_contract_id"], "zarn-hand2-opposition/v1");
  EXPECT_EQ(j["model_id"], "hand2-verude-mjcf-baked/v1");
  EXPECT_EQ(j["thresholds"]["profile_id"], "zarn-hand2-opposition/default/v1");
  EXPECT_EQ(j["topics"], nlohmann::ordered_json({"joint_states", "joint_diagnostics"}));
  EXPECT_EQ(j["device_type"], "zarn_hand_2");
  EXPECT_EQ(j["device"], "ZH2J0001");
  EXPECT_EQ(j["side"], 1);
  EXPECT_EQ(j["verdict"], 0);
  EXPECT_TRUE(j["reason"].is_null());
  EXPECT_EQ(j["fingers"][0]["criteria"][1]["name"], "force_stages_complete");
  EXPECT_EQ(j["fingers"][0]["stages"][2]["force_n"], 6.0);
  const QcThresholds t = default_opposition_params();
  EXPECT_EQ(std::vector<double>({t.approach_error_max, t.approach_normal_dot_max, t.compression_alignment_min,
                                 t.current_step_min, t.inactive_ratio_max, t.plateau_max, t.release_ratio_max}),
            std::vector<double>({0.012, -0.05, 0.2, 0.05, 1.2, 0.03, 0.8}));
}

TEST(OppositionQc, ANewTrackerIsZeroedWithItsSideAndStartTime) {
  // The steady clock never runs backwards, so a start time taken inside the call must lie between
  // these two readings.
  const auto before = std::chrono::steady_clock::now();
  const OppositionQcState t = new_thumb_opposition_tracker(7);
  const auto after = std::chrono::steady_clock::now();
  EXPECT_EQ(t.side, 7);
  EXPECT_GE(t.start, before);
  EXPECT_LE(t.start, after);
  for (const FingerQc& f : t.fingers) {
    EXPECT_FALSE(f.approach || f.expected_direction);
    for (const StageStats* s : {&f.stages[0], &f.stages[1], &f.stages[2], &f.release}) {
      EXPECT_TRUE(s->window.empty());
      EXPECT_EQ(s->count, 0U);
      EXPECT_EQ(s->thumb_sum + s->finger_sum + s->inactive_sum, 0.0);
      EXPECT_FALSE(s->all_online || s->blocking_error || s->invalid);
    }
    EXPECT_FALSE(f.reached || f.stages_started || f.approach_captured || f.lead_saturated);
  }
  for (const auto& row : t.commands) EXPECT_EQ(row, (std::array<bool, kForceStages>{}));
  EXPECT_FALSE(t.unexpected_command || t.invalid_observation || t.sequence_completed || t.clean_finish);
  const auto given = std::chrono::steady_clock::time_point{} + std::chrono::seconds(42);
  EXPECT_EQ(new_thumb_opposition_tracker(7, given).start, given);
}

}  // namespace
}  // namespace zarn::doctor::opposition
