#pragma once
// The outcome record of `calib hand-model`: pretty in --json, compact in
// --jsonl; in the human mode only a cancellation says anything ("Calibration
// cancelled." on stderr). A failed write is returned.

#include <expected>

#include "console/output_mode.hpp"
#include "error/error.hpp"
#include "report/hand_model.hpp"

namespace zarn::cli::calib::hand_model {

std::expected<void, Error> emit_result_event(OutputMode mode, const report::calibration::ResultEvent& event);
std::expected<void, Error> emit_error_event(OutputMode mode, const report::calibration::ErrorEvent& event);
std::expected<void, Error> emit_cancelled_event(OutputMode mode, const report::calibration::CancelledEvent& event);

}  // namespace zarn::cli::calib::hand_model
