#pragma once
// The feedback events of the tactile calibration: a TypedFieldMap named "calibrate_tactile" with its "state" and
// the fields of that state.

#include <cstdint>
#include <string_view>

#include "zarn/sdk/execute/feedback.hpp"

namespace zarn::sdk::calibrate_tactile {

// "check", "verify", "install", "done": the state alone.
ExecutorFeedback state_event(std::string_view state);
// "collect" as a pose's collection starts, and at each progress report of it.
ExecutorFeedback collect_started_event(std::uint32_t step_index, float target_s);
ExecutorFeedback collect_progress_event(std::uint32_t step_index, float elapsed_s, float target_s,
                                        std::uint32_t frames);
// "pose_ok" for a recording without quality warnings.
ExecutorFeedback pose_ok_event(std::uint32_t step_index, std::uint32_t frames);
// "train" before training (epoch 0) and after each epoch (with the best validation loss so far).
ExecutorFeedback train_started_event(std::uint32_t epoch_total);
ExecutorFeedback train_epoch_event(std::uint32_t epoch, std::uint32_t epoch_total, float best_val);

}  // namespace zarn::sdk::calibrate_tactile
