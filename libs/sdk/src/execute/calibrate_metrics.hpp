#pragma once
// The diagnostic metrics of a calibration event ("diag_metrics_json"), read into its progress view. A unit of its
// own: the JSON reader's templates are the heaviest part of the feedback readers.

#include <string>

#include "zarn/sdk/execute/feedback.hpp"

namespace zarn::sdk::detail {

// Sets the view's metrics, raw elements, hints and has_metrics from the metric text; text that is not a JSON
// array logs the warning and sets nothing.
void read_calibrate_metrics(const std::string& text, CalibrateProgressView& view);

}  // namespace zarn::sdk::detail
