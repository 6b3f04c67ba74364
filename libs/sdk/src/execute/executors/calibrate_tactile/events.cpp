/*
 * Builds the feedback events of a run by passing a typed-field map from one helper to the next,
 * each adding a field. Every event starts from the bare state event; those about a pose also go
 * through a shared step that adds its index, the total and its name, while the training events add
 * their epoch fields directly.
 */
#include "execute/executors/calibrate_tactile/events.hpp"

#include <string>

#include "execute/executors/calibrate_tactile/names.hpp"
#include "execute/executors/calibrate_tactile/poses.hpp"

namespace zarn::sdk::calibrate_tactile {
namespace {

// The index counts from 0: index 1 gives step_total 4 and step_name "claw_curl". An index of 4 or
// more makes at() throw std::out_of_range.
ExecutorFeedback step_event(std::string_view state, std::uint32_t step_index) {
  auto e = state_event(state);
  e = typed_fields_with_u32(std::move(e), "step_index", step_index);
  e = typed_fields_with_u32(std::move(e), "step_total", kTactileStepTotal);
  return typed_fields_with_string(std::move(e), "step_name", std::string(kTactilePoses.at(step_index)));
}

}  // namespace

ExecutorFeedback state_event(std::string_view state) {
  return typed_fields_with_string(typed_fields_new(std::string(kCalibrateTactileOperation)), "state",
                                  std::string(state));
}

ExecutorFeedback collect_started_event(std::uint32_t step_index, float target_s) {
  return typed_fields_with_f32(step_event("collect", step_index), "collect_target", target_s);
}

ExecutorFeedback collect_progress_event(std::uint32_t step_index, float elapsed_s, float target_s,
                                        std::uint32_t frames) {
  // Both collect events carry the state "collect"; a progress report is told from the start by its
  // collect_elapsed and frames_collected fields.
  auto e = typed_fields_with_f32(step_event("collect", step_index), "collect_elapsed", elapsed_s);
  e = typed_fields_with_f32(std::move(e), "collect_target", target_s);
  return typed_fields_with_u32(std::move(e), "frames_collected", frames);
}

ExecutorFeedback pose_ok_event(std::uint32_t step_index, std::uint32_t frames) {
  return typed_fields_with_u32(step_event("pose_ok", step_index), "frames_collected", frames);
}

ExecutorFeedback train_started_event(std::uint32_t epoch_total) {
  // No best_val here, since no epoch has produced a loss yet.
  auto e = typed_fields_with_u32(state_event("train"), "epoch", 0);
  return typed_fields_with_u32(std::move(e), "epoch_total", epoch_total);
}

ExecutorFeedback train_epoch_event(std::uint32_t epoch, std::uint32_t epoch_total, float best_val) {
  auto e = typed_fields_with_u32(state_event("train"), "epoch", epoch);
  e = typed_fields_with_u32(std::move(e), "epoch_total", epoch_total);
  return typed_fields_with_f32(std::move(e), "best_val", best_val);
}

}  // namespace zarn::sdk::calibrate_tactile
