#pragma once
// The tactile calibration's run raced against Ctrl+C in two stages. The first press asks the executor to stop
// (it cancels the request's token) and the run is waited for; a second press ends the process at once with 130,
// leaving the device to the operating system.

#include <chrono>
#include <expected>

#include "error/error.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/execute/builder.hpp"

namespace zarn::cli::calib::tactile {

// The run's own end, or "failed to listen for Ctrl+C" (the run is then not started). Blocks the calling thread.
std::expected<sdk::ExecuteResult, Error> tactile_run_race_ctrl_c(sdk::ExecuteBuilder request);

// A Ctrl+C that came as a key (a prompt's raw mode): made the press it would have been, and waited for (up to
// `wait`) until the run's cancelling stage has taken it, so that the next press ends the process. False when no
// run took it in time.
bool press_ctrl_c_for_the_run(std::chrono::milliseconds wait = std::chrono::seconds(2));

}  // namespace zarn::cli::calib::tactile
