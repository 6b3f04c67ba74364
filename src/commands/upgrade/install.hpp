#pragma once
// The installations of `upgrade`: each device's catalog plan step after step, and a local file on each target.
// Every device yields one row.

#include <span>
#include <vector>

#include "commands/command.hpp"
#include "commands/upgrade/flash_step.hpp"
#include "commands/upgrade/plan.hpp"
#include "report/upgrade.hpp"

namespace zarn::cli::upgrade {

// The device's budget starts with its first step; a download's time is added to it. The row has the first
// step's firmware before, the summed durations, and a step skipped before the last left out.
report::UpgradeRow run_device_plan(const DevicePlan& plan, const CommandEnv& env, bool force);

// A fresh budget per target.
std::vector<report::UpgradeRow> flash_local_file(const FlashSource& source, std::span<const TargetArgs> targets,
                                                 const CommandEnv& env, bool force);

}  // namespace zarn::cli::upgrade
