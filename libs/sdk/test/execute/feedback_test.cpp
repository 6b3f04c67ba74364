// The readers of executor feedback events: the progress fraction, the calibrate progress view with its diagnostic
// metrics and hints, and the upgrade readers.

#include <gtest/gtest.h>

#include "zarn/runtime/log.hpp"
#include "zarn/sdk/execute/feedback.hpp"

namespace zarn::sdk {
namespace feedback_test {  // its own names in the unity unit it shares
namespace {

// A calibration event of that state, with f32 fields.
ExecutorFeedback calibrate_event(std::optional<std::string> state, std::initializer_list<std::pair<const char*, float>> f32s = {}) {
  // Without a state the field is left out altogether, which is different from an empty string: the
  // readers must cope with its absence.
  auto e = typed_fields_new("calibrate");
  if (state) e = typed_fields_with_string(std::move(e), "state", *state);
  for (const auto& [key, value] : f32s) e = typed_fields_with_f32(std::move(e), key, value);
  return e;
}

TEST(ProgressView, ProgressIsElapsedOverTargetOfTheStatesPair) {
  struct Case {
    const char* what;
    ExecutorFeedback event;
    float want;
  };
  // The quotient is clamped, so 3 / 2 gives 1. A target of 0 or less gives 0 instead of a
  // division, and a missing target counts as 1, so 0.4 held gives 0.4. Each state reads its own
  // pair: collecting 0.5 of 2 gives 0.25, while hold fields in that state are ignored.
  const Case cases[] = {
      {"held longer than the target", calibrate_event("waiting_stable", {{"hold_elapsed", 3}, {"hold_target", 2}}), 1},
      {"a target of 0", calibrate_event("waiting_stable", {{"hold_elapsed", 1}, {"hold_target", 0}}), 0},
      {"a negative target", calibrate_event("waiting_stable", {{"hold_elapsed", 1}, {"hold_target", -1}}), 0},
      {"no target counts 1", calibrate_event("waiting_stable", {{"hold_elapsed", 0.4f}}), 0.4f},
      {"half held", calibrate_event("waiting_stable", {{"hold_elapsed", 1}, {"hold_target", 2}}), 0.5f},
      {"collecting without elapsed", calibrate_event("collecting", {{"collect_target", 2}}), 0},
      {"collecting a quarter", calibrate_event("collecting", {{"collect_elapsed", 0.5f}, {"collect_target", 2}}), 0.25f},
      {"collecting reads its own pair", calibrate_event("collecting", {{"hold_elapsed", 1}, {"hold_target", 2}}), 0},
      {"done", calibrate_event("done"), 1},
      {"waiting for movement", calibrate_event("waiting_movement", {{"hold_elapsed", 1}}), 0},
      {"no state", calibrate_event(std::nullopt, {{"hold_elapsed", 1}}), 0},
  };
  for (const auto& c : cases) {
    // The fraction is available from two readers, and each case is put to both so that they cannot
    // drift apart.
    EXPECT_FLOAT_EQ(feedback_progress(c.event), c.want) << c.what;
    EXPECT_FLOAT_EQ(parse_calibrate_feedback(c.event).progress, c.want) << c.what;
  }
  // The value 1.0 over a target of 2 would give 0.5 if it were converted. The 0 shows that the
  // field's type has to match, not just its key.
  auto wrong_type = typed_fields_with_f64(calibrate_event("collecting", {{"collect_target", 2}}), "collect_elapsed", 1.0);
  EXPECT_FLOAT_EQ(feedback_progress(wrong_type), 0) << "an f64 elapsed reads as absent";
}

TEST(ProgressView, ReadsTheStepAndHoldFieldsOfTheirTypesOnly) {
  auto e = calibrate_event("waiting_stable", {{"hold_elapsed", 0.5f}, {"hold_target", 1}, {"variance", 0.002f},
                                              {"variance_target", 0.004f}, {"collect_elapsed", 0}, {"collect_target", 3}});
  e = typed_fields_with_u32(std::move(e), "step_index", 2);
  e = typed_fields_with_u32(std::move(e), "step_total", 6);
  e = typed_fields_with_string(std::move(e), "step_name", "pinch_index");
  e = typed_fields_with_u32(std::move(e), "frames_collected", 17);
  e = typed_fields_with_bool(std::move(e), "variance_ok", true);
  e = typed_fields_with_bool(std::move(e), "constraints_ok", false);
  e = typed_fields_with_f32(std::move(e), "unknown_key", 1);  // readers ignore keys they do not know
  const auto v = parse_calibrate_feedback(e);
  EXPECT_EQ(v.state, "waiting_stable");
  EXPECT_EQ(v.step_index, 2u);
  EXPECT_EQ(v.step_total, 6u);
  EXPECT_EQ(v.step_name, "pinch_index");
  // Both pairs are present and the state picks the hold pair: 0.5 / 1 is 0.5, where the collect
  // pair would give 0 / 3.
  EXPECT_FLOAT_EQ(v.progress, 0.5f);
  EXPECT_EQ(v.hold_elapsed, 0.5f);
  EXPECT_EQ(v.hold_target, 1.0f);
  EXPECT_EQ(v.collect_elapsed, 0.0f);
  EXPECT_EQ(v.collect_target, 3.0f);
  EXPECT_EQ(v.frames_collected, 17u);
  EXPECT_EQ(v.variance_ok, true);
  // A field sent as false is a value and must not be confused with one that was not sent.
  EXPECT_EQ(v.constraints_ok, false);
  EXPECT_EQ(v.variance, 0.002f);
  EXPECT_EQ(v.variance_target, 0.004f);
  EXPECT_FALSE(v.has_metrics);
  EXPECT_TRUE(v.metrics.empty() && v.metrics_raw.empty() && v.hints.empty());

  // The keys are right but the types are not: a step index sent as f32 and a state sent as u32 are
  // read as absent, without conversion or error.
  auto wrong = typed_fields_with_f32(typed_fields_new("calibrate"), "step_index", 2);
  wrong = typed_fields_with_u32(std::move(wrong), "state", 1);
  const auto w = parse_calibrate_feedback(wrong);
  EXPECT_EQ(w.step_index, std::nullopt);
  EXPECT_EQ(w.state, std::nullopt);
}

ExecutorFeedback with_metrics(std::string json) {
  return typed_fields_with_string(calibrate_event("collecting"), "diag_metrics_json", std::move(json));
}

TEST(CalibrateFeedback, MetricsThatAreNotAnArrayWarnAndGiveNone) {
  // Three ways to fail: valid JSON that is an object, text that is not JSON at all, and an array
  // that is cut off. All of them end in the same warning and an empty view.
  for (const char* text : {R"({"label":"Fingertip distance","error":0.2})", "not json", "[1,"}) {
    // A new capture for each text, so the expected count of 1 belongs to that text alone.
    rt::log::Capture cap;
    const auto v = parse_calibrate_feedback(with_metrics(text));
    EXPECT_FALSE(v.has_metrics) << text;
    EXPECT_TRUE(v.metrics.empty() && v.metrics_raw.empty() && v.hints.empty()) << text;
    EXPECT_EQ(cap.count(rt::log::Level::Warn, "zarn_sdk::execute::feedback",
                        "Failed to parse calibrate diagnostic metrics"),
              1u)
        << text;
  }
  // Covers both calls below: neither an empty array nor a missing field is a failure, though only
  // the array counts as having metrics.
  rt::log::Capture cap;
  EXPECT_TRUE(parse_calibrate_feedback(with_metrics("[]")).has_metrics) << "an empty array is metrics";
  EXPECT_FALSE(parse_calibrate_feedback(calibrate_event("collecting")).has_metrics);
  EXPECT_TRUE(cap.records().empty()) << "absent metrics warn of nothing";
}

TEST(CalibrateFeedback, HintsComeFromViolatedMetricsWithAHint) {
  // Of the five elements only the third gives a hint. The first has an error of 0.00005, too small
  // to count as violated, the second has an empty hint, the fourth has neither an error nor a
  // hint, and the fifth is a bare number.
  const auto v = parse_calibrate_feedback(with_metrics(
      R"([{"label":"Fingertip distance","error":0.00005,"hint":"below the threshold"},)"
      R"({"error":0.2,"hint":""},)"
      R"({"finger":"index","finger_b":"thumb","value":0.06,"max":0.03,"error":0.2,"unit":"m","hint":"move the two fingertips closer"},)"
      R"({"label":7,"value":"far","min":null},)"
      R"(42])"));
  ASSERT_TRUE(v.has_metrics);
  EXPECT_EQ(v.hints, (std::vector<std::string>{"move the two fingertips closer"}));
  // Elements that cannot be read as a metric are kept, so an index means the same element in both
  // lists.
  ASSERT_EQ(v.metrics.size(), 5u);
  ASSERT_EQ(v.metrics_raw.size(), 5u);
  EXPECT_EQ(v.metrics_raw[2],
            R"({"finger":"index","finger_b":"thumb","value":0.06,"max":0.03,"error":0.2,"unit":"m","hint":"move the two fingertips closer"})")
      << "the element as received, keys in their order";
  EXPECT_EQ(v.metrics_raw[4], "42");

  const DiagMetric& pinch = v.metrics[2];
  EXPECT_EQ(pinch.finger.value, "index");
  EXPECT_EQ(pinch.finger_b.value, "thumb");
  EXPECT_EQ(pinch.value.value, 0.06);
  EXPECT_EQ(pinch.max.value, 0.03);
  // A missing member is marked as not present, which differs from one that was sent with an
  // unusable value, as the next metric shows.
  EXPECT_FALSE(pinch.min.present);
  EXPECT_FALSE(pinch.label.present);
  EXPECT_EQ(pinch.unit.value, "m");

  // Its label is a number, its value a string and its min null. Each is present without a value,
  // and the odd types do not spoil the rest of the array.
  const DiagMetric& odd = v.metrics[3];
  EXPECT_TRUE(odd.label.present) << "a member of another type is present";
  EXPECT_EQ(odd.label.value, std::nullopt) << "but has no value";
  EXPECT_TRUE(odd.value.present);
  EXPECT_EQ(odd.value.value, std::nullopt);
  EXPECT_TRUE(odd.min.present);
  EXPECT_EQ(odd.min.value, std::nullopt);
  EXPECT_EQ(v.metrics[4], DiagMetric{}) << "an element that is not an object has no members";
}

TEST(CalibrateFeedback, UpgradeEventsReadStatePercentAndMessage) {
  auto e = typed_fields_with_u8(typed_fields_new("upgrade"), "state", 6);
  e = typed_fields_with_u8(std::move(e), "percent", 99);
  e = typed_fields_with_string(std::move(e), "message", "Stabilising");
  EXPECT_EQ(feedback_upgrade_state(e), UpgradeState::Stabilising);
  EXPECT_EQ(feedback_percent(e), 99);
  EXPECT_EQ(feedback_message(e), "Stabilising");
  // Setting a key that the event already has replaces its value, so these calls change the state
  // of a copy of e while e itself keeps 6.
  EXPECT_EQ(feedback_upgrade_state(typed_fields_with_u8(e, "state", 0)), UpgradeState::Preparing);
  // States run from 0, Preparing, to 6, Stabilising. The next number gives nothing instead of a
  // value outside the enumeration.
  EXPECT_EQ(feedback_upgrade_state(typed_fields_with_u8(e, "state", 7)), std::nullopt) << "beyond the states";
  // The number 1 lies within the range, so only the field's type can be the reason for the empty
  // result.
  EXPECT_EQ(feedback_upgrade_state(typed_fields_with_u32(e, "state", 1)), std::nullopt) << "not a u8";
  EXPECT_EQ(feedback_percent(typed_fields_new("upgrade")), std::nullopt);
  EXPECT_EQ(feedback_message(typed_fields_new("upgrade")), std::nullopt);
}

}  // namespace
}  // namespace feedback_test
}  // namespace zarn::sdk
