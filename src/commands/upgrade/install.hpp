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
// With `ctrl_c`, a press stops the download or the flash in progress, and the steps after it are not run.
report::UpgradeRow run_device_plan(const DevicePlan& plan, const CommandEnv& env, bool force,
                                   const infra::CtrlCWatch* ctrl_c = nullptr);

// Every plan in order. After a press of Ctrl+C the devices not reached yet get a "skipped" row each.
std::vector<report::UpgradeRow> run_device_plans(std::span<const DevicePlan> plans, const CommandEnv& env, bool force,
                                                 const infra::CtrlCWatch* ctrl_c = nullptr);

// A fresh budget per target; after a press of Ctrl+C the targets not reached yet are skipped rows.
std::vector<report::UpgradeRow> flash_local_file(const FlashSource& source, std::span<const TargetArgs> targets,
                                                 const CommandEnv& env, bool force,
                                                 const infra::CtrlCWatch* ctrl_c = nullptr);

// The note of a device that a press of Ctrl+C left unflashed.
inline constexpr std::string_view kNotReachedNote = "not flashed: interrupted with Ctrl+C";

}  // namespace zarn::cli::upgrade
