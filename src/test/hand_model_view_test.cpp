// The view of each hand-model calibration event, its texts, and the records of
// the JSON modes. ZARN_UPDATE_GOLDEN=1 rewrites the golden file from what the
// code writes; read the diff before committing it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "commands/calib/hand_model/events.hpp"
#include "commands/calib/hand_model/progress_view.hpp"
#include "console/style.hpp"
#include "report/emit.hpp"
#include "test/hand_model/script.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

using sdk::DiagMember;
using sdk::DiagMetric;

// Fixture for the view tests. Each body builds feedback or event records by hand, passes them
// through the view, text or record functions and compares the exact result, so a changed word or
// rounding shows up here. SetUp runs before each test, so the colours that MetricRows switches on
// near its end do not carry into the next test of this fixture.
class HandModelView : public ::testing::Test {
 protected:
  void SetUp() override { console::set_colors_for_tests(console::Stream::Stderr, false); }
};

// Fills only what the step logic reads. Hold and collect targets, the two verdicts and the metrics
// keep their defaults, so a test that needs them sets them on the returned value.
sdk::CalibrateProgressView feedback(std::optional<std::uint32_t> index, std::optional<std::uint32_t> total,
                                    std::string state, float progress) {
  sdk::CalibrateProgressView f;
  f.step_index = index;
  f.step_total = total;
  f.step_name = "pinch_ring";
  f.state = std::move(state);
  f.progress = progress;
  return f;
}

TEST_F(HandModelView, StepFractionAndTimerByState) {
  // One row per state. The first three fields with an index and progress are input; the rest is
  // what the view must make of them, given a total of 6.
  struct Case {
    const char* state;
    std::optional<std::uint32_t> index;
    float progress;
    // The view counts steps from 1 while the feedback index counts from 0, so index 2 is step 3.
    // Without an index there is no step.
    std::optional<std::uint32_t> step;
    // The index itself while a pose is running, and one more once it is done: index 4 gives 4
    // while collecting, index 5 gives 6 when done.
    std::uint32_t completed;
    bool last_step;
    // Waiting for stability fills the first half of the pose and collecting the second: progress
    // 0.5 gives 0.25 in the one and 0.5 + 0.25 = 0.75 in the other. Waiting for movement is 0
    // whatever the progress, done is 1, and another state passes its progress on, clamped, so -1
    // becomes 0.
    float fraction;
    std::uint8_t phase;
    bool timed;
  };
  const Case cases[] = {
      {"waiting_movement", 0, 0.7f, 1, 0, false, 0.0f, kPhaseWaitingMovement, false},
      {"waiting_stable", 2, 0.5f, 3, 2, false, 0.25f, kPhaseOther, true},
      {"collecting", 4, 0.5f, 5, 4, false, 0.75f, kPhaseOther, true},
      {"collecting", 4, 3.0f, 5, 4, false, 1.0f, kPhaseOther, true},  // clamped
      {"done", 5, 0.0f, 6, 6, true, 1.0f, kPhaseDone, false},
      {"done", 9, 0.0f, 10, 6, true, 1.0f, kPhaseDone, false},  // completed never passes the total
      {"calibrating", 1, 0.4f, 2, 1, false, 0.4f, kPhaseOther, false},
      {"calibrating", std::nullopt, -1.0f, std::nullopt, 0, false, 0.0f, kPhaseOther, false},
  };
  for (const Case& c : cases) {
    // 99 marks a missing index in the failure message; no row uses it as a real one.
    SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.index.value_or(99)));
    auto f = feedback(c.index, 6, c.state, c.progress);
    // Both targets are set for every row, so a row without a timer lacks it because of its state
    // and not because of a missing target.
    f.hold_target = 1.5f;
    f.collect_target = 2.0f;
    const auto v = progress_view_from_feedback(f);
    EXPECT_EQ(v.step, c.step);
    EXPECT_EQ(v.total, 6u);
    EXPECT_EQ(v.completed, c.completed);
    EXPECT_EQ(v.last_step, c.last_step);
    EXPECT_FLOAT_EQ(v.fraction, c.fraction);
    EXPECT_EQ(v.phase, c.phase);
    EXPECT_EQ(v.timer.has_value(), c.timed);
  }
  // The timer counts the pose's two halves: hold 1.5 s, so 3 s in all; a
  // quarter of the pose is 0.75 s.
  auto stable = feedback(2, 6, "waiting_stable", 0.5f);
  stable.hold_target = 1.5f;
  const auto v = progress_view_from_feedback(stable);
  // Must be an ASSERT: the next lines dereference the timer, and an EXPECT would carry on into an
  // empty optional.
  ASSERT_TRUE(v.timer);
  EXPECT_FLOAT_EQ(v.timer->total, 3.0f);
  EXPECT_FLOAT_EQ(v.timer->elapsed, 0.75f);
  // Elapsed time is shown with one decimal, so 0.75 reads as 0.8.
  EXPECT_EQ(progress_state_label(v.state, v.timer), "Hold still · 0.8/3.0s");
  // No target, no timer; no total, no last step.
  EXPECT_FALSE(progress_view_from_feedback(feedback(2, 6, "collecting", 0.5f)).timer);
  // Index 5 would be the last of six, but without a total the view cannot tell.
  EXPECT_FALSE(progress_view_from_feedback(feedback(5, std::nullopt, "done", 1.0f)).last_step);
}

TEST_F(HandModelView, TitlesInstructionsAndStateLabels) {
  // The last two rows are the edge cases: thumb_tip_touch comes out as its own words, each
  // capitalised, and an empty name stays empty instead of getting a placeholder.
  const std::pair<const char*, const char*> titles[] = {
      {"flat_open", "Flat open hand"},
      {"pinch_pinky", "Pinch thumb + pinky"},
      {"four_finger_bend_90", "Four-finger 90-degree bend"},
      {"index_to_thumb_emf", "Index points to thumb EMF side"},
      {"thumb_tip_touch", "Thumb Tip Touch"},
      {"", ""},
  };
  for (const auto& [name, title] : titles) EXPECT_EQ(pose_title(name), title) << name;
  EXPECT_EQ(pose_instruction("pinch_ring"), "Touch thumb tip to ring fingertip.");
  EXPECT_EQ(pose_instruction("thumb_tip_touch"), "Move into the pose and hold still.");

  // Without a timer the label stands alone. An empty state still needs words for the user, hence
  // the last row.
  const std::pair<const char*, const char*> labels[] = {
      {"waiting_movement", "Open your palm, then move into the pose"},
      {"waiting_stable", "Hold still"},
      {"collecting", "Collecting"},
      {"done", "Pose collected"},
      {"", "Preparing pose"},
  };
  for (const auto& [state, label] : labels) EXPECT_EQ(progress_state_label(state, std::nullopt), label);
  // 2.25 is exact in binary and lies midway between two decimals, so it rounds to the even digit:
  // 2.2, not 2.3.
  EXPECT_EQ(progress_state_label("collecting", PoseTimer{.elapsed = 2.25f, .total = 4.0f}), "Collecting · 2.2/4.0s");
}

// Builds a metric whose error is always present. Label, value, min and max stay missing until a
// test sets them.
DiagMetric metric(std::optional<std::string> finger, std::optional<std::string> finger_b, double error,
                  std::optional<std::string> unit, std::optional<std::string> hint = std::nullopt) {
  const auto text = [](const std::optional<std::string>& s) {
    // The present flag follows the optional, so std::nullopt stands for a member missing from the
    // feedback, not for one that is there but null.
    return DiagMember<std::string>{.present = s.has_value(), .value = s};
  };
  DiagMetric m;
  m.finger = text(finger);
  m.finger_b = text(finger_b);
  m.unit = text(unit);
  m.hint = text(hint);
  m.error = {.present = true, .value = error};
  return m;
}

TEST_F(HandModelView, AdviceLines) {
  sdk::CalibrateProgressView f;
  // The motion line comes from this verdict and goes ahead of the finger groups.
  f.variance_ok = false;
  f.constraints_ok = false;
  // The thumb-index metric comes first here but last in the output, because groups are sorted by
  // name. The two index metrics share one heading and keep their order. The third metric would
  // fall under "global", and as it gives no line, that heading is left out too.
  f.metrics = {metric("thumb", "index", 0.0123, "m", "move the two fingertips closer"),
               metric("index", std::nullopt, 5.0, "deg"),
               metric(std::nullopt, std::nullopt, 0.00005,
                      "m"),  // inside its target: no line
               metric("index", std::nullopt, 0.5, std::nullopt, "straighten it")};
  // Only this metric has a label; the others fall back to "metric". Its error of 0.0123 m is shown
  // as 12.3mm, while degrees and unitless errors are not scaled.
  f.metrics[0].label = {.present = true, .value = "Fingertip distance"};
  // The constraints verdict is false as well, yet no "pose: not inside target" line appears, since
  // the metrics already say what to adjust.
  EXPECT_EQ(advice_lines(f), (std::vector<std::string>{
                                 "motion: hand is moving too much; hold wrist and fingers still",
                                 "index:",
                                 "metric: off by 5.0deg; adjust pose",
                                 "metric: off by 0.5; straighten it",
                                 "thumb-index:",
                                 "Fingertip distance: off by 12.3mm; move the two fingertips closer",
                             }));
  // Groups sort by their bytes: upper case before lower case, "global" for a
  // metric without finger.
  sdk::CalibrateProgressView g;
  // Both verdicts are left unset here, so nothing but the groups is printed.
  g.metrics = {metric("ring", std::nullopt, 1, "deg"), metric(std::nullopt, std::nullopt, 1, "deg"),
               metric("Palm", std::nullopt, 1, "deg")};
  EXPECT_EQ(advice_lines(g), (std::vector<std::string>{"Palm:", "metric: off by 1.0deg; adjust pose",
                                                       "global:", "metric: off by 1.0deg; adjust pose",
                                                       "ring:", "metric: off by 1.0deg; adjust pose"}));
  // Nothing else to say, but the pose is outside its target.
  sdk::CalibrateProgressView outside;
  outside.constraints_ok = false;
  EXPECT_EQ(advice_lines(outside), std::vector<std::string>{"pose: not inside target; adjust the current pose"});
  // An unset verdict means not known and gives no advice; only an explicit false does.
  outside.constraints_ok = std::nullopt;
  EXPECT_TRUE(advice_lines(outside).empty());
}

TEST_F(HandModelView, MetricRows) {
  EXPECT_EQ(format_metric_value(std::nullopt), "-");
  // One decimal below 100 and none from there on, judged by magnitude: 99.94 gives 99.9, 100.4
  // gives 100 and -250.6 gives -251.
  EXPECT_EQ(format_metric_value(99.94), "99.9");
  EXPECT_EQ(format_metric_value(100.4), "100");
  EXPECT_EQ(format_metric_value(-250.6), "-251");
  EXPECT_EQ(format_metric_value(-0.25), "-0.2");

  // The value stays at 0.0323 m, shown as 32.3mm, while bounds and error vary. The error is passed
  // separately and is not worked out from the bounds.
  const auto with_bounds = [](std::optional<double> min, std::optional<double> max, double error) {
    DiagMetric m = metric("thumb", "index", error, "m");
    m.value = {.present = true, .value = 0.0323};
    m.min = {.present = min.has_value(), .value = min};
    m.max = {.present = max.has_value(), .value = max};
    return format_metric_row(m);
  };
  // With both bounds the unit is written once, after the upper one. The metric has no hint, so the
  // row ends in the general advice.
  EXPECT_EQ(with_bounds(0.001, 0.02, 0.0123).text,
            "ADJUST Metric · thumb-index: 32.3mm / 1.0–20.0mm · adjust the "
            "current pose");
  EXPECT_EQ(with_bounds(0.001, std::nullopt, 0).text, "OK Metric · thumb-index: 32.3mm / >= 1.0mm");
  // Bounds follow the same rounding as values: 0.2 m is 200mm and has no decimal.
  EXPECT_EQ(with_bounds(std::nullopt, 0.2, 0).text, "OK Metric · thumb-index: 32.3mm / <= 200mm");
  EXPECT_EQ(with_bounds(std::nullopt, std::nullopt, 0).text, "OK Metric · thumb-index: 32.3mm / targetmm");
  EXPECT_TRUE(with_bounds(std::nullopt, std::nullopt, 0).ok);

  DiagMetric bare;  // every member missing: no value, no error
  const MetricRow row = format_metric_row(bare);
  EXPECT_TRUE(row.ok);
  EXPECT_EQ(row.text, "OK Metric · global: - / target");

  // The colours stay on for the rest of this test. row.text was made before the switch and is
  // still plain, so it can serve as the text inside the paint.
  console::set_colors_for_tests(console::Stream::Stderr, true);
  EXPECT_EQ(format_metric_row(bare).text, console::paint(console::kGreenBold.for_stderr(), row.text));
  // The same bounds as in the OK row above, and 32.3mm is within them, but an error of 1 turns the
  // row into ADJUST: the verdict follows the error alone.
  EXPECT_EQ(with_bounds(std::nullopt, 0.2, 1).text, console::paint(console::kYellowBold.for_stderr(),
                                                                   "ADJUST Metric · thumb-index: 32.3mm / <= 200mm · "
                                                                   "adjust the current pose"));
}

TEST_F(HandModelView, SolverPhaseIsTheLastDone) {
  // Needs the state done, a known index and a known total, with index + 1 equal to the total: 5 +
  // 1 = 6. Each line below breaks one of these conditions.
  EXPECT_TRUE(is_solver_phase(feedback(5, 6, "done", 1)));
  EXPECT_FALSE(is_solver_phase(feedback(4, 6, "done", 1)));
  EXPECT_FALSE(is_solver_phase(feedback(5, 6, "collecting", 1)));
  EXPECT_FALSE(is_solver_phase(feedback(std::nullopt, 6, "done", 1)));
  EXPECT_FALSE(is_solver_phase(feedback(5, std::nullopt, "done", 1)));
}

// Returns the golden file's content, after rewriting it with the given text if the update variable
// is set and not empty. A missing file reads as an empty string, so the comparison fails instead
// of passing unnoticed.
std::string golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(ZARN_CLI_GOLDEN_DIR) + "/" + name;
  if (const char* update = std::getenv("ZARN_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
    // The temporary stream closes at the end of this statement, so the read below sees the
    // complete new text.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST_F(HandModelView, JsonLinesOfASixPoseRun) {
  const report::calibration::DeviceIdentity device{.sn = "ZG1A0001"};
  const report::calibration::UserIdentity user{.user_id = "u-1", .display_name = "Ada"};
  std::string lines;
  // Takes each scripted event along the whole path, from parsing to record to JSON line. All lines
  // are compared as one string, so their order counts too.
  for (const auto& event : test::six_pose_run()) {
    const auto record = progress_event_from_feedback(device, user, sdk::parse_calibrate_feedback(event));
    lines += report::json_text(record, OutputMode::Jsonl).value() + "\n";
  }
  // A progress that is not a number, and an event with nothing but its
  // progress.
  sdk::CalibrateProgressView odd;
  // JSON has no way to write NaN as a number, so the last golden line pins down what is written in
  // its place.
  odd.progress = NAN;
  lines += report::json_text(progress_event_from_feedback(device, user, odd), OutputMode::Jsonl).value() + "\n";
  EXPECT_EQ(lines, golden("hand_model_progress.jsonl", lines));
}

TEST_F(HandModelView, OutcomeRecordsByMode) {
  const report::calibration::CancelledEvent early{};  // interrupted before the glove was known
  // Device and user are unknown this early, and their keys are left out of the record altogether.
  EXPECT_EQ(report::json_text(early, OutputMode::Jsonl).value(),
            R"({"schema_version":2,"event":"cancelled","operation":"calibrate","calibration":"hand_model",)"
            R"("status":"cancelled","reason":"interrupt"})");
  // Both streams are captured because human mode must keep standard output empty. The cancellation
  // goes to standard error, and the result and error events print nothing at all.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(emit_cancelled_event(OutputMode::Human, early).has_value());
  EXPECT_TRUE(emit_result_event(OutputMode::Human, {}).has_value());
  EXPECT_TRUE(emit_error_event(OutputMode::Human, {}).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Calibration cancelled.\n");

  testing::internal::CaptureStdout();
  EXPECT_TRUE(emit_cancelled_event(OutputMode::Json, early).has_value());
  EXPECT_TRUE(emit_error_event(OutputMode::Jsonl, {}).has_value());
  const std::string out = testing::internal::GetCapturedStdout();
  // json_text ends without a newline; the emit functions add exactly one per record, in both JSON
  // modes.
  EXPECT_EQ(out, report::json_text(early, OutputMode::Json).value() + "\n" +
                     report::json_text(report::calibration::ErrorEvent{}, OutputMode::Jsonl).value() + "\n");
}

}  // namespace
}  // namespace zarn::cli::calib::hand_model
