#pragma once
// The executor of the operation "calibrate_tactile": guides the wearer through four motions, records a tactile
// bag of each (kept or redone at the wearer's word), checks the data set, trains the glove's contact model, and
// with `install` verifies it, installs it for the SDK user and stores the sensitivity. One run per glove at a
// time; the result is the JSON text of the run's summary.
//
//   ScopedExecutorRow row("calibrate_tactile", [jobs](ExecutorContext ctx) { return
//   calibrate_tactile_run_with(std::move(ctx), jobs); });

#include <memory>

#include "execute/executors/calibrate_tactile/jobs.hpp"
#include "zarn/sdk/execute/executor.hpp"

namespace zarn::sdk::calibrate_tactile {

// The run with the glove's own jobs: the registry's factory.
ExecuteRun calibrate_tactile_run(ExecutorContext ctx);
// The same run with the given jobs.
ExecuteRun calibrate_tactile_run_with(ExecutorContext ctx, std::shared_ptr<TactileJobs> jobs);

}  // namespace zarn::sdk::calibrate_tactile
