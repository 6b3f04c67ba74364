#pragma once
// The one way the tactile calibration writes to standard error: the banner, the progress lines (from the
// executor's task and its collection and training threads) and the prompts (from the SDK's blocking thread)
// share one lock, so their lines never interleave.

#include <string>
#include <string_view>

namespace zarn::cli::calib::tactile {

void write_tactile_stderr(std::string_view text);

// An empty line, a line of 60 '=', the title, another line of 60 '='.
std::string tactile_header_block(std::string_view title);

}  // namespace zarn::cli::calib::tactile
