/*
 * Builds an in-memory list of feedback events that tests feed to the calibration renderer one by
 * one, with no executor running. six_pose_run walks the pose table by index, and step_event starts
 * each event with the fields they share; the states that need more add theirs on top. Four events
 * for each of six poses make 24, and their order matters because a renderer sees them as one run.
 * The number six appears in the table, the loop bound and `step_total`, so these change together.
 */
#pragma once
// A scripted feedback sequence of a six-pose hand-model calibration, as the
// executor sends it: for every pose "waiting_movement", "waiting_stable" and
// "collecting" with metrics, then "done".

#include <cmath>
#include <string>
#include <vector>

#include "zarn/sdk/execute/feedback.hpp"
#include "zarn/sdk/execute/typed_value.hpp"

namespace zarn::cli::test {

// The position in this table is the `step_index` of the pose, and the entry is sent as its
// `step_name`.
inline constexpr const char* kScriptPoses[] = {"flat_open",  "pinch_index", "pinch_middle",
                                               "pinch_ring", "pinch_pinky", "four_finger_bend_90"};

// `index` subscripts the pose table without a check, so it must be below 6. Each helper takes the
// event and returns the extended one, so the result has to be assigned back.
inline sdk::ExecutorFeedback step_event(std::uint32_t index, const std::string& state) {
  auto e = sdk::typed_fields_new("calibrate");
  e = sdk::typed_fields_with_u32(std::move(e), "step_index", index);
  e = sdk::typed_fields_with_u32(std::move(e), "step_total", 6);
  e = sdk::typed_fields_with_string(std::move(e), "step_name", kScriptPoses[index]);
  return sdk::typed_fields_with_string(std::move(e), "state", state);
}

// One metric in metres that misses its range by 12.3 mm, and one inside its
// range.
inline constexpr const char* kScriptMetrics =
    R"([{"label":"Fingertip distance","finger":"thumb","finger_b":"index","value":0.0323,"max":0.02,)"
    R"("error":0.0123,"unit":"m","hint":"move the two fingertips closer"},)"
    R"({"label":"Knuckle bend","finger":"index","value":88.5,"min":80,"max":100,"error":0,"unit":"deg"}])";

inline std::vector<sdk::ExecutorFeedback> six_pose_run() {
  using namespace sdk;
  std::vector<ExecutorFeedback> run;
  for (std::uint32_t i = 0; i < 6; ++i) {
    run.push_back(step_event(i, "waiting_movement"));
    auto stable = step_event(i, "waiting_stable");
    // The hold is under way, 0.25 of 1.5, with both checks failing. The infinite variance makes
    // the renderer cope with a value that has no finite text.
    stable = typed_fields_with_f32(std::move(stable), "hold_elapsed", 0.25f);
    stable = typed_fields_with_f32(std::move(stable), "hold_target", 1.5f);
    stable = typed_fields_with_bool(std::move(stable), "variance_ok", false);
    stable = typed_fields_with_bool(std::move(stable), "constraints_ok", false);
    stable = typed_fields_with_f32(std::move(stable), "variance", INFINITY);
    stable = typed_fields_with_f32(std::move(stable), "variance_target", 0.1f);
    // The metrics travel as JSON text inside one string field. The first one's error is its value
    // minus its maximum, 0.0323 - 0.02 = 0.0123; 88.5 lies between 80 and 100, so the second has
    // error 0.
    stable = typed_fields_with_string(std::move(stable), "diag_metrics_json", kScriptMetrics);
    run.push_back(std::move(stable));
    auto collecting = step_event(i, "collecting");
    collecting = typed_fields_with_f32(std::move(collecting), "collect_elapsed", 0.5f);
    collecting = typed_fields_with_f32(std::move(collecting), "collect_target", 2.0f);
    collecting = typed_fields_with_u32(std::move(collecting), "frames_collected", 60);
    collecting = typed_fields_with_bool(std::move(collecting), "variance_ok", true);
    collecting = typed_fields_with_bool(std::move(collecting), "constraints_ok", true);
    collecting = typed_fields_with_f32(std::move(collecting), "variance", 0.0123f);
    run.push_back(std::move(collecting));
    // Carries the shared fields alone. The one with index 5 ends the last pose and with it the
    // run.
    run.push_back(step_event(i, "done"));
  }
  return run;
}

}  // namespace zarn::cli::test
