#include "commands/calib/hand_model/events.hpp"

#include "console/lines.hpp"

namespace zarn::cli::calib::hand_model {

std::expected<void, Error> emit_result_event(OutputMode mode, const report::calibration::ResultEvent& event) {
  return report::calibration::emit_event(mode, event);
}

std::expected<void, Error> emit_error_event(OutputMode mode, const report::calibration::ErrorEvent& event) {
  return report::calibration::emit_event(mode, event);
}

std::expected<void, Error> emit_cancelled_event(OutputMode mode, const report::calibration::CancelledEvent& event) {
  if (mode == OutputMode::Human) {
    console::write_stderr("Calibration cancelled.\n");
    return {};
  }
  return report::calibration::emit_event(mode, event);
}

}  // namespace zarn::cli::calib::hand_model
