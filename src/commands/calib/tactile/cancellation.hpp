#pragma once
// The tactile calibration's run raced against Ctrl+C in two stages. The first press asks the executor to stop
// (it cancels the request's token) and the run is waited for; a second press ends the process at once with 130,
// leaving the device to the operating system.

#include <expected>

#include "error/error.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/execute/builder.hpp"

namespace zarn::cli::calib::tactile {

// The run's own end, or "failed to listen for Ctrl+C" (the run is then not started). Blocks the calling thread.
std::expected<sdk::ExecuteResult, Error> tactile_run_race_ctrl_c(sdk::ExecuteBuilder request);

}  // namespace zarn::cli::calib::tactile
