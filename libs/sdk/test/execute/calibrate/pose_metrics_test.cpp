// The diagnostic fields of a calibration event: flat values with their ranges and errors, and the metric list in
// its fixed key order, read back by the SDK's own progress reader.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <zarn/nlohmann_json.hpp>

#include "execute/calibrate/pose_frames.hpp"
#include "execute/executors/calibrate/poses.hpp"
#include "zarn/sdk/execute/feedback.hpp"

namespace zarn::sdk::calibrate {
namespace pose_metrics_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::EmfPoseArray;
using testing::hand_frame;
using testing::place;
using testing::turn;
using Json = nlohmann::ordered_json;

using testing::kNaN;

// Each call starts from a fresh "calibrate" event, so an asserted diag field can only come from
// this one call. The mirror flag defaults to false, which keeps the ranges as the pose table
// writes them; true asks for the mirrored ranges of a right hand.
TypedFieldMap diag(std::span<const PoseConstraint> constraints, const EmfPoseArray& frame, bool mirror = false) {
  return pose_diag_metrics(typed_fields_new("calibrate"), constraints, frame, mirror);
}

// Parsing into ordered_json keeps the keys in the order they were written, which keys_of relies
// on. The plain json type would sort them and hide a change of order.
Json metrics_of(const TypedFieldMap& event) {
  const auto text = typed_fields_get_string(event, "diag_metrics_json");
  if (!text) {
    // ADD_FAILURE records the failure without returning, so it also works in a function that
    // returns a value. The caller then goes on with an empty array.
    ADD_FAILURE() << "no diag_metrics_json";
    return Json::array();
  }
  return Json::parse(*text);
}

// Returns the keys in their order in the text, so comparing with kAllKeys checks the sequence as
// well as the names.
std::vector<std::string> keys_of(const Json& entry) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  return keys;
}

// The key sequence of an entry that has both bounds. A fingertip distance has no lower bound and
// leaves "min" out, so its entry does not match this list. An entry about one finger still carries
// "finger_b", as null.
const std::vector<std::string> kAllKeys = {"label", "finger", "finger_b", "value", "min",
                                           "max",   "error",  "unit",     "hint"};

// With the thumb at the origin and the index tip at x = d, the distance under test is d itself.
// The other three fingertips stay at rest. The reference that place returns is copied into the
// result, so the local frame does not escape.
EmfPoseArray tips_apart(float d) {
  auto f = hand_frame();
  place(f, 0, {0, 0, 0});
  return place(f, 1, {d, 0, 0});
}

TEST(PoseDiagMetrics, NothingIsAddedWithoutAConstraintInRange) {
  // The event already holds a "state" field, so equality shows two things: nothing was added and
  // nothing already there was lost.
  const auto untouched = typed_fields_with_string(typed_fields_new("calibrate"), "state", "collecting");
  EXPECT_EQ(pose_diag_metrics(untouched, {}, hand_frame(), true), untouched) << "an empty list";
  // pinch_ring measures finger 3 against the thumb, and a three-pose frame ends at index 2.
  EXPECT_EQ(pose_diag_metrics(untouched, CALIBRATION_POSES[4].constraints, hand_frame(3), false), untouched)
      << "pinch_ring on a three-pose frame";
  // One bad index is enough to drop a whole constraint: fingers {1, 7} gives no entry even for
  // finger 1, which exists. Index 5 is the first one past a five-pose frame, and axis 3 the first
  // one past z.
  const std::vector<PoseConstraint> out_of_range = {
      OrientationRpy{.roll = Range{-1, 1}, .fingers = {1, 7}}, RelativeOrientationRpy{.a = 0, .b = 9},
      FingerAxisAngle{.min = 0, .max = 9, .a = 5, .b = 1}, PositionRange{.min = 0, .max = 1, .finger = 1, .axis = 3}};
  EXPECT_EQ(pose_diag_metrics(untouched, out_of_range, hand_frame(), false), untouched);
}

TEST(PoseDiagMetrics, PinchAtSixCentimetres) {
  // Entry 2 of the table is pinch_index, with a limit of 0.05 m between thumb and index tip. A gap
  // of 0.06 m is 0.01 m too wide.
  const auto event = diag(CALIBRATION_POSES[2].constraints, tips_apart(0.06f));
  // Comparing the raw text fixes the key order, the missing "min" and the way numbers are printed.
  // The error reads 0.009999998 because it is the float difference 0.06f - 0.05f.
  EXPECT_EQ(typed_fields_get_string(event, "diag_metrics_json"),
            R"([{"label":"Fingertip distance","finger":"thumb","finger_b":"index","value":0.06,"max":0.05,)"
            R"("error":0.009999998,"unit":"m","hint":"move the two fingertips closer"}])");
  EXPECT_EQ(typed_fields_get_f32(event, "diag_dist"), 0.06f);
  EXPECT_EQ(typed_fields_get_f32(event, "diag_dist_max"), 0.05f);
  // A missing field becomes -1 here and fails the comparison.
  EXPECT_NEAR(typed_fields_get_f32(event, "diag_dist_error").value_or(-1), 0.01f, 1e-6);
  EXPECT_FALSE(typed_fields_get_f32(event, "diag_dist_min")) << "a distance has no lower bound";

  // The SDK's own reader turns the entry into the wearer's hint.
  const auto view = parse_calibrate_feedback(event);
  EXPECT_TRUE(view.has_metrics);
  EXPECT_EQ(view.hints, std::vector<std::string>{"move the two fingertips closer"});

  // The entry is copied by value because the parsed array is a temporary that ends with this
  // statement; a reference into it would dangle.
  const auto inside = metrics_of(diag(CALIBRATION_POSES[2].constraints, tips_apart(0.04f)))[0];
  // Inside the limit the error is clamped to zero: 0.04 against 0.05 gives 0, not -0.01.
  EXPECT_EQ(inside["error"], 0.0);
  EXPECT_EQ(inside["hint"], "move the two fingertips closer") << "the distance hint is always set";
}

TEST(PoseDiagMetrics, ANonFiniteValueIsNullNeverZero) {
  auto frame = tips_apart(0.02f);
  // One NaN coordinate makes the whole distance NaN, and the error derived from it too.
  place(frame, 1, {kNaN, 0, 0});
  const auto event = diag(CALIBRATION_POSES[2].constraints, frame);
  const auto entry = metrics_of(event)[0];
  EXPECT_TRUE(entry["value"].is_null());
  EXPECT_TRUE(entry["error"].is_null());
  // The limit is written with the short digits of the float, so it parses to the double 0.05.
  // Widening 0.05f to double would give about 0.0500000007 and fail this comparison.
  EXPECT_EQ(entry["max"], 0.05);
  // JSON has no NaN and uses null, while the flat float field keeps the NaN. The default of 0
  // makes a missing field fail.
  EXPECT_TRUE(std::isnan(typed_fields_get_f32(event, "diag_dist_error").value_or(0)));

  auto turned = hand_frame();
  // The order is x, y, z, w, so this is the identity with its x part replaced by NaN. Finger 1 is
  // the first finger flat_open lists, which puts its roll in entry 0.
  turned.poses[1].pose.orientation = {kNaN, 0, 0, 1};
  const auto roll = metrics_of(diag(CALIBRATION_POSES[7].constraints, turned))[0];
  EXPECT_EQ(roll["label"], "Roll");
  EXPECT_TRUE(roll["value"].is_null());
  EXPECT_TRUE(roll["error"].is_null());
  // NaN lies on neither side of the range, so there is no direction to suggest.
  EXPECT_EQ(roll["hint"], "");
}

TEST(PoseDiagMetrics, OrientationEntriesForEveryFingerAndAxisWithMirroredRanges) {
  auto frame = hand_frame();
  // Index and ring are turned about different axes, so a value filed under the wrong finger or
  // axis would show.
  turn(frame, 1, 0, 0, 10);
  turn(frame, 3, 50, 0, 0);
  const auto event = diag(CALIBRATION_POSES[7].constraints, frame, true);  // flat_open, right hand
  const auto entries = metrics_of(event);
  // This must be fatal: the loop below indexes the four finger names with i / 3, and a longer list
  // would read past them.
  ASSERT_EQ(entries.size(), 12u) << "four fingers, three axes";
  const std::vector<std::string> fingers = {"index", "middle", "ring", "pinky"};
  const std::vector<std::string> labels = {"Roll", "Pitch", "Yaw"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(keys_of(entries[i]), kAllKeys);
    // Entries run finger by finger, with the three axes inside each finger. Entry 6 is therefore
    // finger 6 / 3 = 2 of the list, the ring finger, and axis 6 % 3 = 0, its roll.
    EXPECT_EQ(entries[i]["finger"], fingers[i / 3]);
    EXPECT_EQ(entries[i]["label"], labels[i % 3]);
    EXPECT_TRUE(entries[i]["finger_b"].is_null());
    EXPECT_EQ(entries[i]["unit"], "deg");
  }
  // Mirroring negates both ends and swaps them, so the table's roll range [-40, 35] becomes [-35,
  // 40] and its yaw range [-30, 50] becomes [-50, 30].
  EXPECT_EQ(entries[0]["min"], -35.0);  // roll [-35, 40]
  EXPECT_EQ(entries[0]["max"], 40.0);
  EXPECT_EQ(entries[1]["min"], -30.0);  // pitch stays [-30, 40]
  EXPECT_EQ(entries[2]["min"], -50.0);  // yaw [-50, 30]
  const auto& ring_roll = entries[6];
  // The ring finger's roll of 50 is 10 above the mirrored upper end of 40.
  EXPECT_NEAR(ring_roll["value"].get<double>(), 50, 1e-3);
  EXPECT_NEAR(ring_roll["error"].get<double>(), 10, 1e-3);
  EXPECT_EQ(ring_roll["hint"], "rotate to decrease roll");
  EXPECT_EQ(entries[0]["hint"], "");
  EXPECT_EQ(entries[0]["error"], 0.0);

  // Flat fields: the first listed finger only.
  EXPECT_NEAR(typed_fields_get_f32(event, "diag_yaw").value_or(0), 10, 1e-3);
  EXPECT_EQ(typed_fields_get_f32(event, "diag_yaw_min"), -50.0f);
  EXPECT_EQ(typed_fields_get_f32(event, "diag_roll_max"), 40.0f);
  EXPECT_EQ(typed_fields_get_f32(event, "diag_pitch_error"), 0.0f);
  // The index finger's roll is 0, so the ring finger's 50 has not reached the flat field. The
  // default is 1 because a default of 0 would let a missing field pass.
  EXPECT_NEAR(typed_fields_get_f32(event, "diag_roll").value_or(1), 0, 1e-3);
}

TEST(PoseDiagMetrics, RelativeOrientationEntries) {
  auto frame = hand_frame();
  turn(frame, 1, 0, 0, 20);
  // Both fingers share the yaw of 20 degrees, which cancels when the middle finger is seen from
  // the index finger. What remains is a roll of -10.
  turn(frame, 2, -10, 0, 20);
  const std::vector<PoseConstraint> constraints = {
      RelativeOrientationRpy{.roll = Range{5, 20}, .yaw = Range{-2, 2}, .a = 1, .b = 2}};
  const auto event = diag(constraints, frame, true);  // roll mirrored to [-20, -5], yaw to [-2, 2]
  const auto entries = metrics_of(event);
  ASSERT_EQ(entries.size(), 2u) << "roll and yaw: pitch has no range";
  EXPECT_EQ(keys_of(entries[0]), kAllKeys);
  EXPECT_EQ(entries[0]["label"], "Relative roll");
  EXPECT_EQ(entries[0]["finger"], "index");
  EXPECT_EQ(entries[0]["finger_b"], "middle");
  EXPECT_NEAR(entries[0]["value"].get<double>(), -10, 1e-3);
  EXPECT_EQ(entries[0]["min"], -20.0);
  EXPECT_EQ(entries[0]["max"], -5.0);
  EXPECT_EQ(entries[0]["error"], 0.0);
  EXPECT_EQ(entries[0]["hint"], "");
  EXPECT_EQ(entries[1]["label"], "Relative yaw");
  EXPECT_EQ(entries[1]["unit"], "deg");

  frame = hand_frame();
  // The index finger is back at the identity, so the relative roll is the middle finger's own -30,
  // which is 10 below the mirrored lower end of -20.
  turn(frame, 2, -30, 0, 0);
  const auto low = metrics_of(diag(constraints, frame, true))[0];
  EXPECT_NEAR(low["error"].get<double>(), 10, 1e-3);
  EXPECT_EQ(low["hint"], "increase relative roll");

  // The flat fields report a measured angle even where the constraint sets no range for it, while
  // the metric list skips that axis.
  EXPECT_TRUE(typed_fields_get_f32(event, "diag_rel_pitch")) << "every value is set";
  EXPECT_FALSE(typed_fields_get_f32(event, "diag_rel_pitch_min")) << "no range, no range fields";
  EXPECT_EQ(typed_fields_get_f32(event, "diag_rel_roll_min"), -20.0f);
  EXPECT_EQ(typed_fields_get_f32(event, "diag_rel_yaw_max"), 2.0f);
}

TEST(PoseDiagMetrics, PositionAndAxisAngleEntries) {
  auto frame = hand_frame();
  // 0.75, 0.5 and 0.25 are exact in binary, so the error of 0.25 and the printed text below need
  // no tolerance.
  place(frame, 4, {0, 0, 0.75f});
  const std::vector<PoseConstraint> position = {PositionRange{.min = 0.25f, .max = 0.5f, .finger = 4, .axis = 2}};
  const auto event = diag(position, frame);
  EXPECT_EQ(typed_fields_get_string(event, "diag_metrics_json"),
            R"([{"label":"Position Z","finger":"pinky","finger_b":null,"value":0.75,"min":0.25,"max":0.5,)"
            R"("error":0.25,"unit":"m","hint":"decrease position"}])");
  EXPECT_EQ(typed_fields_get_f32(event, "diag_position_val"), 0.75f);
  EXPECT_EQ(typed_fields_get_f32(event, "diag_position_val_min"), 0.25f);
  EXPECT_EQ(typed_fields_get_f32(event, "diag_position_val_error"), 0.25f);

  // At y = -0.5 the tip is below the range [0, 1], so the hint turns to the other direction.
  place(frame, 4, {0.0f, -0.5f, 0});
  const std::vector<PoseConstraint> y = {PositionRange{.min = 0, .max = 1, .finger = 4, .axis = 1}};
  const auto below = metrics_of(diag(y, frame))[0];
  EXPECT_EQ(below["label"], "Position Y");
  EXPECT_EQ(below["hint"], "increase position");

  // thumb_to_index_dip: both constraints, in order; parallel axes give 0 degrees.
  const auto dip = diag(CALIBRATION_POSES[0].constraints, tips_apart(0.03f));
  const auto entries = metrics_of(dip);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["label"], "Fingertip distance");
  EXPECT_EQ(keys_of(entries[1]), kAllKeys);
  EXPECT_EQ(entries[1]["label"], "Finger axis angle");
  EXPECT_EQ(entries[1]["finger"], "thumb");
  EXPECT_EQ(entries[1]["finger_b"], "index");
  EXPECT_EQ(entries[1]["value"], 0.0);
  // Both fingers keep the identity orientation, so the angle is 0 and falls short of the lower end
  // of 50 by the full 50 degrees.
  EXPECT_EQ(entries[1]["error"], 50.0);
  EXPECT_EQ(entries[1]["hint"], "open the angle");
  // Distance and axis angle use different field prefixes, so one event can carry both without one
  // overwriting the other.
  EXPECT_EQ(typed_fields_get_f32(dip, "diag_axis_angle_min"), 50.0f);
  EXPECT_EQ(typed_fields_get_f32(dip, "diag_dist_max"), 0.055f);
}

}  // namespace
}  // namespace pose_metrics_test
}  // namespace zarn::sdk::calibrate
