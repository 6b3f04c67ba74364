#pragma once
// The progress lines of a tactile calibration: one line (or header block) per feedback event, on standard error.

#include <string>

#include "zarn/sdk/execute/feedback.hpp"

namespace zarn::cli::calib::tactile {

// What `print_tactile_progress` writes for the event; empty for a state it does not show.
std::string tactile_progress_text(const sdk::ExecutorFeedback& event);
void print_tactile_progress(const sdk::ExecutorFeedback& event);
// The request's feedback callback.
sdk::FeedbackFn tactile_progress_printer();

}  // namespace zarn::cli::calib::tactile
