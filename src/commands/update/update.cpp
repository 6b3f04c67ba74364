// `zarn update`: look up the latest release, save what was found, and either report it (`--check`), say the
// program is up to date, or download, check and install the new pair in place of the running one.
#include <optional>
#include <string>

#include "build_info.hpp"
#include "commands/command.hpp"
#include "commands/update/archive.hpp"
#include "commands/update/download.hpp"
#include "commands/update/files.hpp"
#include "commands/update/release.hpp"
#include "commands/update/replace.hpp"
#include "commands/update/skills.hpp"
#include "commands/update/skills/steps.hpp"
#include "commands/update/state.hpp"
#include "console/lines.hpp"
#include "console/progress_bar.hpp"
#include "infra/ctrl_c_watch.hpp"
#include "console/spinner.hpp"
#include "report/emit.hpp"
#include "report/update.hpp"
#include "zarn/core/semver.hpp"

namespace zarn::cli {
namespace {

void save_found(const std::string& latest, const std::string& url) {
  const auto path = update::update_state_path();
  if (!path) return;
  const std::uint64_t now = update::unix_now();
  update::update_state_locked(*path, [&](std::optional<update::UpdateState>) -> std::optional<update::UpdateState> {
    return update::UpdateState{.checked_at = now,
                               .current_version = std::string(build_info().version),
                               .latest_version = latest,
                               .latest_url = url,
                               .notified_at = now};
  });
}

// Downloads, checks and installs the asset; the installed program changes only in the last step. A press of Ctrl+C
// during the download ends it, and its file goes with it.
std::expected<void, Error> install_latest(OutputMode mode, const update::ReleaseAsset& asset, const std::string& latest,
                                          const infra::CtrlCWatch& ctrl_c) {
  auto kind = update::release_archive_kind(asset.name);
  if (!kind) return std::unexpected(std::move(kind).error());
  auto dir = update::install_directory();
  if (!dir) return std::unexpected(std::move(dir).error());

  console::ProgressBar bar(is_machine(mode), console::BarShape::BytesEta, "downloading zarn " + latest, asset.size);
  auto archive =
      update::download_release_asset(asset, *kind, *dir, [&](std::uint64_t n) { bar.advance(n); }, ctrl_c.stop());
  if (!archive) return std::unexpected(std::move(archive).error());
  bar.finish_and_clear();

  auto staging = update::install_release_archive(archive->path(), *kind, *dir);
  if (!staging) return std::unexpected(std::move(staging).error());
  return update::verify_and_replace_binary(staging->path(), *dir, latest);
}

}  // namespace

CommandResult run_update(CommandEnv& env, const UpdateArgs& args) {
  if (args.skills) return update::run_update_skills(env, args);
  const OutputMode mode = env.output_mode;
  const std::string current(build_info().version);
  if (!args.check) {
    if (auto dir = update::install_directory()) update::recover_interrupted_update(*dir);
  }

  auto spinner = console::new_spinner(is_machine(mode), "checking for updates...");
  auto release = update::fetch_latest_release(std::chrono::seconds(10));
  spinner.finish_and_clear();
  if (!release) return std::unexpected(std::move(release).error());

  const std::string latest(core::trim_leading_v(release->tag_name));
  const bool update_available = core::is_newer_version(latest, current);
  save_found(latest, release->html_url);

  report::UpdateReport report{.current = current,
                              .latest = latest,
                              .update_available = update_available,
                              .url = release->html_url,
                              .changelog = release->body};
  if (args.check) {
    report.skills = update::skills_status(update_available ? latest : current);
  } else if (!update_available) {
    report.skills = update::skills_status(current);
    report.action = "up-to-date";
  } else {
    auto asset = update::select_release_asset(*release, latest);
    if (!asset) return std::unexpected(std::move(asset).error());
    const auto ctrl_c = infra::CtrlCWatch::start();
    if (auto ok = install_latest(mode, *asset, latest, ctrl_c); !ok) {
      if (!ctrl_c.pressed()) return std::unexpected(std::move(ok).error());
      console::print_warning("update interrupted with Ctrl+C; zarn " + current + " stays installed");
      return ExitCode{infra::kInterruptedExit};
    }
    auto skills = update::skills_after_upgrade(mode, latest, args.yes, {}, ctrl_c.stop());
    report.skills = std::move(skills.skills);
    report.stale_skills = std::move(skills.stale_skills);
    report.action = "upgraded";
  }
  if (auto emitted = report::emit(mode, report); !emitted) return std::unexpected(std::move(emitted).error());
  return ExitCode{0};
}

}  // namespace zarn::cli
