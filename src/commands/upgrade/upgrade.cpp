/*
 * Runs an upgrade command from its parsed options: run_upgrade picks one mode, and an installation
 * goes through either the catalog or a local file. Both paths find their targets, ask for
 * confirmation unless --yes is set, flash, and end in print_report, which turns the rows into the
 * exit code. The catalog path plans again after a confirmation and returns to the prompt if the
 * plans have changed. One Ctrl+C watch is shared by the flashing and the report.
 */
#include "commands/upgrade/upgrade.hpp"

#include <algorithm>

#include "commands/upgrade/check.hpp"
#include "commands/upgrade/install.hpp"
#include "commands/upgrade/package.hpp"
#include "commands/upgrade/preview.hpp"
#include "commands/upgrade/prompt.hpp"
#include "commands/upgrade/rollback/rollback.hpp"
#include "commands/upgrade/settings.hpp"
#include "commands/upgrade/summary.hpp"
#include "commands/upgrade/targets.hpp"
#include "console/lines.hpp"
#include "console/style.hpp"
#include "infra/ctrl_c_watch.hpp"
#include "device/select.hpp"
#include "format/format.hpp"
#include "zarn/core/semver.hpp"

namespace zarn::cli {
namespace upgrade {
namespace {

// After a press of Ctrl+C the report is still printed, and the command ends as interrupted.
CommandResult print_report(const CommandEnv& env, const std::vector<report::UpgradeRow>& rows,
                           const infra::CtrlCWatch* ctrl_c = nullptr) {
  auto failed = emit_upgrade_summary(env.output_mode, rows);
  if (!failed) return std::unexpected(std::move(failed.error()));
  // Tested before the failures, so an interrupted run with failed rows ends with the interrupt
  // code and not with 1.
  if (ctrl_c != nullptr && ctrl_c->pressed()) return infra::kInterruptedExit;
  return *failed ? 1 : 0;
}

// One line of text per step, with "-" for an absent value. A field left out here could change
// between the preview and the re-plan without the operator being asked again.
std::string step_summary(const PlanStep& s) {
  const auto& f = s.firmware;
  return s.sn + "|" + s.identity.sn + "|" + s.identity.hw_version.value_or("-") + "|" + s.before.value_or("-") + "|" +
         f.id + "|" + f.version + "|" + std::to_string(f.file_size) + "|" + f.sha256 + "|" +
         report::release_date_text(f) + "|" + report::release_summary_line(f.manifest).value_or("-") + "|" +
         (s.downgrade ? "downgrade" : "-") + "|" + s.transition_target.value_or("-");
}

CommandResult install_from_catalog(CommandEnv& env, const UpgradeArgs& args) {
  std::optional<std::string> requested;
  if (args.to) {
    auto version = parse_target_version(*args.to);
    if (!version) return std::unexpected(std::move(version.error()));
    requested = std::move(*version);
  }
  // With --yes nothing asks the user, so Ctrl+C is watched from here on; otherwise from the confirmation on (a
  // watched press would not end the prompt's read).
  auto ctrl_c = args.yes ? infra::CtrlCWatch::start() : infra::CtrlCWatch::none();
  // Targets are resolved once and reused by every re-plan, so a device plugged in during the
  // prompt does not join the run.
  auto targets = upgrade_targets(env, args);
  if (!targets) return std::unexpected(std::move(targets.error()));
  const auto& options = upgrade_settings(env).plan;
  auto planned = plan_all_devices(env, *targets, requested, args.force, options);
  // With no device left to flash there is nothing to confirm; the rows already tell why, and the
  // report is the whole result.
  if (planned.plans.empty()) return print_report(env, planned.rows, &ctrl_c);
  if (args.yes) {
    planned = plan_all_devices(env, *targets, requested, args.force, options);
  } else {
    for (;;) {
      if (auto confirmed = confirm_proceed(upgrade_plan_preview(planned.plans)); !confirmed) {
        return std::unexpected(std::move(confirmed.error()));
      }
      auto again = plan_all_devices(env, *targets, requested, args.force, options);
      // If the catalog moves from 0.11.0 to 0.12.0 while the prompt waits, the summaries differ
      // and the loop shows the new preview. An empty re-plan also ends the loop, as nothing would
      // be flashed.
      const bool same = again.plans.empty() || plan_summaries(again.plans) == plan_summaries(planned.plans);
      // Assigned before the loop is left, so the plans that run, or are previewed next, are the
      // newest ones.
      planned = std::move(again);
      if (same) break;
    }
  }
  // The rows of the planning come first in the report; the plans stay in planned and are still
  // needed for the flash below.
  std::vector<report::UpgradeRow> rows = std::move(planned.rows);
  // From here on Ctrl+C stops the download or the flash in progress, and the report tells what became of each.
  if (!args.yes) ctrl_c = infra::CtrlCWatch::start();
  for (auto& row : run_device_plans(planned.plans, env, args.force, &ctrl_c)) rows.push_back(std::move(row));
  return print_report(env, rows, &ctrl_c);
}

CommandResult install_local_file(CommandEnv& env, const UpgradeArgs& args) {
  const std::string& path = *args.file;
  // A path that cannot be used ends the command here, before a scan or a prompt.
  auto size = read_local_firmware_file(path);
  if (!size) return std::unexpected(std::move(size.error()));
  auto file = read_firmware_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Present for a package and empty for a bare image; this decides both the warning and the
  // preview text.
  const std::optional<report::Manifest> manifest = file->package ? std::optional(file->package->manifest) : std::nullopt;
  // Ctrl+C is watched with --yes from here on, otherwise from the confirmation on (a watched press would not end the
  // prompt's read); a package's image is extracted only after that, so every way out removes it.
  auto ctrl_c = args.yes ? infra::CtrlCWatch::start() : infra::CtrlCWatch::none();
  // Printed ahead of the --yes test, so an unattended run shows it too.
  if (!manifest) console::print_warning(kUnverifiedNote);
  auto targets = upgrade_targets(env, args);
  if (!targets) return std::unexpected(std::move(targets.error()));
  if (!args.yes) {
    using console::Stream;
    const std::string size_text = human_bytes(*size);
    std::vector<std::string> lines;
    if (manifest) {
      // The manifest is outside text: a terminal sees its control characters escaped.
      lines.push_back("firmware: " + path + " (" + size_text + ", version " +
                      console::style_cyan(format::escape_controls(manifest->version), Stream::Stderr) +
                      ", device type " + format::escape_controls(manifest->device_type) +
                      ", digest verified)");
    } else {
      lines.push_back("firmware: " + path + " (" + size_text + ") — " +
                      console::style_yellow_bold(kUnverifiedNote, Stream::Stderr));
    }
    std::string labels;
    for (const auto& t : *targets) labels += (labels.empty() ? "" : ", ") + device::target_label(t);
    lines.push_back("device(s) to upgrade (" + std::to_string(targets->size()) + "): " + labels);
    if (auto confirmed = confirm_proceed(lines); !confirmed) return std::unexpected(std::move(confirmed.error()));
  }
  // The image a package holds is ours until the command returns.
  auto source = extract_firmware_file(std::move(*file));
  if (!source) return std::unexpected(std::move(source.error()));
  // Built from the path held by source, which therefore has to stay in scope until
  // flash_local_file has returned.
  const FlashSource flash = source->manifest ? FlashSource::package(source->bin_path, *source->manifest)
                                             : FlashSource::bare(source->bin_path);
  if (!args.yes) ctrl_c = infra::CtrlCWatch::start();
  return print_report(env, flash_local_file(flash, *targets, env, args.force, &ctrl_c), &ctrl_c);
}

}  // namespace

std::expected<void, Error> reject_mixed_action(const UpgradeArgs& a) {
  std::vector<std::string> given;
  // The order of this table is the order in the message: --force and --to together read "--to,
  // --force". An option missing here, such as --yes, is accepted with the rollback.
  const std::pair<bool, std::string_view> flags[] = {
      {a.check, "--check"},
      {a.list, "--list"},
      {a.to.has_value(), "--to"},
      {a.file.has_value(), "--file"},
      {a.all, "--all"},
      {a.device_type.has_value(), "--type"},
      {a.force, "--force"},
      {a.target.sn.has_value(), "--sn (before the subcommand; move it after: `upgrade rollback --sn <SN>`)"},
      {a.target.address.has_value(), "--address"},
      {a.target.handedness.has_value(), "--handedness"},
  };
  for (const auto& [set, text] : flags) {
    if (set) given.emplace_back(text);
  }
  if (given.empty()) return {};
  std::string joined;
  for (const auto& g : given) joined += (joined.empty() ? "" : ", ") + g;
  return fail("`upgrade rollback` does not accept upgrade flags: " + joined);
}

std::expected<std::string, Error> parse_target_version(std::string_view text) {
  // Strips every leading "v", so "v0.11.0" and "vv0.11.0" both give "0.11.0". Text made of nothing
  // else has no such position, and substr would throw on npos, hence the empty view.
  const auto first = text.find_first_not_of('v');
  const std::string_view rest = first == std::string_view::npos ? std::string_view() : text.substr(first);
  if (!core::parse_version_trim_v(rest)) {
    return fail("invalid version '" + std::string(text) + "' (expected e.g. 0.11.0); to flash a local file use --file <PATH>");
  }
  return std::string(rest);
}

std::vector<std::string> plan_summaries(std::span<const DevicePlan> plans) {
  std::vector<std::string> out;
  for (const auto& plan : plans) {
    for (const auto& step : plan) out.push_back(step_summary(step));
    // Closes each device's steps, so the same steps divided differently among devices do not
    // compare equal.
    out.emplace_back("--");
  }
  return out;
}

}  // namespace upgrade

CommandResult run_upgrade(CommandEnv& env, const UpgradeArgs& a) {
  // Stray upgrade flags are refused before the rollback starts, rather than silently ignored.
  if (a.rollback) {
    if (auto mixed = upgrade::reject_mixed_action(a); !mixed) return std::unexpected(std::move(mixed.error()));
  }
  if (a.rollback) return upgrade::run_upgrade_rollback(env, a);
  if (a.check) return upgrade::run_upgrade_check(env, a);
  if (a.list) return upgrade::run_upgrade_list(env, a);
  // Placed after the modes above, so --check and --list work in machine output without --yes; only
  // an installation needs it.
  if (is_machine(env.output_mode) && !a.yes) {
    return fail("refusing to upgrade without --yes in non-interactive output mode (--json/--jsonl)");
  }
  if (a.file) return upgrade::install_local_file(env, a);
  return upgrade::install_from_catalog(env, a);
}

}  // namespace zarn::cli
