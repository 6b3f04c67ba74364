#pragma once
// The process-wide request to end without waiting for background work.

namespace zarn::cli::infra {

// Set by a command flow that may return while blocking work still runs (the visualiser, a firmware flash, a
// calibration after a cancellation): at exit the program then gives the runtime at most one second.
void set_exit_without_waiting();
bool exit_without_waiting();

}  // namespace zarn::cli::infra
