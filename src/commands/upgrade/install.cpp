#include "commands/upgrade/install.hpp"

#include <limits>

#include "commands/upgrade/firmware_cache.hpp"
#include "commands/upgrade/flash.hpp"
#include "commands/upgrade/settings.hpp"
#include "device/select.hpp"

namespace zarn::cli::upgrade {

report::UpgradeRow run_device_plan(const DevicePlan& plan, const CommandEnv& env, bool force,
                                   const infra::CtrlCWatch* ctrl_c) {
  if (plan.empty()) return failed_upgrade_row("", std::nullopt, Error("upgrade failed"));
  auto deadline = Clock::now() + upgrade_settings(env).device_budget;
  std::optional<std::string> first_before;
  std::uint64_t total = 0;
  std::optional<report::UpgradeRow> final_row, latest_ok;
  for (std::size_t i = 0; i < plan.size() && !final_row; ++i) {
    const PlanStep& step = plan[i];
    const bool last = i + 1 == plan.size();
    const auto download_started = Clock::now();
    auto image = resolve_cached_firmware(step.firmware, is_machine(env.output_mode), step.transition_target.has_value(),
                                         ctrl_c != nullptr ? ctrl_c->stop() : std::function<bool()>{});
    report::UpgradeRow row;
    if (!image) {
      // Nothing was sent to the device yet: the download is all that stopped.
      row = ctrl_c != nullptr && ctrl_c->pressed()
                ? failed_upgrade_row(step.sn, step.before, Error("interrupted with Ctrl+C during the download"))
                : failed_upgrade_row(step.sn, step.before, std::move(image.error()));
    } else {
      deadline += Clock::now() - download_started;
      row = flash_step(FlashSource::catalog(image->string(), step), step.target, env, deadline, force, ctrl_c);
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
      if (!last && !(ctrl_c != nullptr && ctrl_c->pressed())) row.error = "upgrade failed" + (row.error ? ": " + *row.error : std::string());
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

std::vector<report::UpgradeRow> run_device_plans(std::span<const DevicePlan> plans, const CommandEnv& env, bool force,
                                                 const infra::CtrlCWatch* ctrl_c) {
  std::vector<report::UpgradeRow> rows;
  for (const auto& plan : plans) {
    if (ctrl_c != nullptr && ctrl_c->pressed() && !plan.empty()) {
      rows.push_back(skipped_upgrade_row(plan.front().sn, plan.front().before, std::string(kNotReachedNote)));
      continue;
    }
    rows.push_back(run_device_plan(plan, env, force, ctrl_c));
  }
  return rows;
}

std::vector<report::UpgradeRow> flash_local_file(const FlashSource& source, std::span<const TargetArgs> targets,
                                                 const CommandEnv& env, bool force, const infra::CtrlCWatch* ctrl_c) {
  std::vector<report::UpgradeRow> rows;
  for (const auto& target : targets) {
    if (ctrl_c != nullptr && ctrl_c->pressed()) {
      rows.push_back(skipped_upgrade_row(device::target_label(target), std::nullopt, std::string(kNotReachedNote)));
      continue;
    }
    rows.push_back(flash_step(source, target, env, Clock::now() + upgrade_settings(env).device_budget, force, ctrl_c));
  }
  return rows;
}

}  // namespace zarn::cli::upgrade
