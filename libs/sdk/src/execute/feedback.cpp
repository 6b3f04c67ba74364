/*
 * Translates between executor events, which are sets of named typed fields, and the values callers
 * work with. The two adapters pack upgrade and rollback progress into events, and the feedback_
 * readers take it out again, so both sides must agree on the names "state", "percent" and
 * "message". Calibration events are only read here; their "state" is a string, where the upgrade's
 * is a u8 code.
 */
#include "zarn/sdk/execute/feedback.hpp"

#include <algorithm>

#include "execute/calibrate_metrics.hpp"

namespace zarn::sdk {
namespace {

// A missing target counts as 1 and a missing elapsed time as 0. Elapsed 1.5 of target 3 gives 0.5,
// and 4 of 3 is held at 1.
float progress_fraction(std::optional<float> elapsed, std::optional<float> target) {
  const float t = target.value_or(1.0f);
  // The negated test also catches a NaN target, which t <= 0 would let through to the division.
  if (!(t > 0)) return 0;
  return std::clamp(elapsed.value_or(0.0f) / t, 0.0f, 1.0f);
}

UpgradeProgressCallback progress_adapter(std::string name, FeedbackHook hook) {
  // The closure owns the name and the hook, so it may outlive the adapter call.
  return [name = std::move(name), hook = std::move(hook)](const UpgradeProgress& p) {
    if (!hook) return;
    auto event = typed_fields_new(name);
    event = typed_fields_with_u8(std::move(event), "state", p.state);
    event = typed_fields_with_u8(std::move(event), "percent", p.percent);
    event = typed_fields_with_string(std::move(event), "message", p.message);
    (*hook)(std::move(event));
  };
}

}  // namespace

CalibrateProgressView parse_calibrate_feedback(const ExecutorFeedback& event) {
  CalibrateProgressView view;
  // The metrics come first, so the event's own fields assigned below have the last word.
  if (auto text = typed_fields_get_string(event, "diag_metrics_json")) detail::read_calibrate_metrics(*text, view);
  view.step_index = typed_fields_get_u32(event, "step_index");
  view.step_total = typed_fields_get_u32(event, "step_total");
  view.step_name = typed_fields_get_string(event, "step_name");
  view.state = typed_fields_get_string(event, "state");
  view.progress = feedback_progress(event);
  view.hold_elapsed = typed_fields_get_f32(event, "hold_elapsed");
  view.hold_target = typed_fields_get_f32(event, "hold_target");
  view.collect_elapsed = typed_fields_get_f32(event, "collect_elapsed");
  view.collect_target = typed_fields_get_f32(event, "collect_target");
  view.frames_collected = typed_fields_get_u32(event, "frames_collected");
  view.variance_ok = typed_fields_get_bool(event, "variance_ok");
  view.constraints_ok = typed_fields_get_bool(event, "constraints_ok");
  view.variance = typed_fields_get_f32(event, "variance");
  view.variance_target = typed_fields_get_f32(event, "variance_target");
  return view;
}

float feedback_progress(const ExecutorFeedback& event) {
  const auto state = typed_fields_get_string(event, "state");
  if (!state) return 0;
  if (*state == "done") return 1;
  if (*state == "collecting") {
    return progress_fraction(typed_fields_get_f32(event, "collect_elapsed"), typed_fields_get_f32(event, "collect_target"));
  }
  if (*state == "waiting_stable") {
    return progress_fraction(typed_fields_get_f32(event, "hold_elapsed"), typed_fields_get_f32(event, "hold_target"));
  }
  return 0;
}

std::optional<UpgradeState> feedback_upgrade_state(const ExecutorFeedback& event) {
  const auto code = typed_fields_get_u8(event, "state");
  // Stabilising is taken as the highest code: a larger one gives none, and a state added after it
  // needs this bound raised.
  if (!code || *code > static_cast<std::uint8_t>(UpgradeState::Stabilising)) return std::nullopt;
  return static_cast<UpgradeState>(*code);
}

std::optional<std::uint8_t> feedback_percent(const ExecutorFeedback& event) {
  return typed_fields_get_u8(event, "percent");
}

std::optional<std::string> feedback_message(const ExecutorFeedback& event) {
  return typed_fields_get_string(event, "message");
}

UpgradeProgressCallback upgrade_progress_adapter(FeedbackHook hook) {
  return progress_adapter("upgrade", std::move(hook));
}
UpgradeProgressCallback rollback_progress_adapter(FeedbackHook hook) {
  return progress_adapter("rollback", std::move(hook));
}

}  // namespace zarn::sdk
