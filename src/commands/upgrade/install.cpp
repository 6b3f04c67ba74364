#include "commands/upgrade/install.hpp"

#include <limits>

#include "commands/upgrade/firmware_cache.hpp"
#include "commands/upgrade/flash.hpp"
#include "commands/upgrade/settings.hpp"

namespace zarn::cli::upgrade {

report::UpgradeRow run_device_plan(const DevicePlan& plan, const CommandEnv& env, bool force) {
  if (plan.empty()) return failed_upgrade_row("", std::nullopt, Error("upgrade failed"));
  auto deadline = Clock::now() + upgrade_settings(env).device_budget;
  std::optional<std::string> first_before;
  std::uint64_t total = 0;
  std::optional<report::UpgradeRow> final_row, latest_ok;
  for (std::size_t i = 0; i < plan.size() && !final_row; ++i) {
    const PlanStep& step = plan[i];
    const bool last = i + 1 == plan.size();
    const auto download_started = Clock::now();
    auto image = resolve_cached_firmware(step.firmware, is_machine(env.output_mode), step.transition_target.has_value());
    report::UpgradeRow row;
    if (!image) {
      row = failed_upgrade_row(step.sn, step.before, std::move(image.error()));
    } else {
      deadline += Clock::now() - download_started;
      row = flash_step(FlashSource::catalog(image->string(), step), {.sn = step.sn, .address = {}, .handedness = {}},
                       env, deadline, force);
    }
    if (i == 0) first_before = row.firmware_before;
    if (row.status == "ok") {
      const std::uint64_t add = row.duration_s.value_or(0);
      total = add > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + add;
      latest_ok = std::move(row);
    } else if (row.status == "skipped") {
      if (last) final_row = std::move(row);
    } else {
      // The target step is not attempted; the row still says why the step before it failed.
      if (!last) row.error = "upgrade failed" + (row.error ? ": " + *row.error : std::string());
      final_row = std::move(row);
    }
  }
  if (!final_row) {
    if (latest_ok) {
      final_row = std::move(latest_ok);
      final_row->duration_s = total;
    } else {
      final_row = failed_upgrade_row(plan.front().sn, plan.front().before, Error("upgrade failed"));
    }
  }
  final_row->firmware_before = first_before;
  return *final_row;
}

std::vector<report::UpgradeRow> flash_local_file(const FlashSource& source, std::span<const TargetArgs> targets,
                                                 const CommandEnv& env, bool force) {
  std::vector<report::UpgradeRow> rows;
  for (const auto& target : targets) {
    rows.push_back(flash_step(source, target, env, Clock::now() + upgrade_settings(env).device_budget, force));
  }
  return rows;
}

}  // namespace zarn::cli::upgrade
