/*
 * Brings installed Skills to a version and settles the stale ones, for the Skills-only command and
 * for the step after an upgrade. Both entry points read the status, call sync_skills where needed
 * and hand over to after_sync, which deals with stale directories and then reads the status again.
 * run_update_skills also emits the report and chooses the exit code, while skills_after_upgrade
 * only returns the outcome and leaves problems as warnings.
 */
#include "commands/update/skills/steps.hpp"

#include "app/report.hpp"
#include "build_info.hpp"
#include "commands/update/skills.hpp"
#include "commands/update/skills/stale.hpp"
#include "console/lines.hpp"
#include "infra/ctrl_c_watch.hpp"
#include "report/emit.hpp"

namespace zarn::cli::update {
namespace {

using report::SkillsStatus;

void warn_sync_failed(const Error& error) {
  console::print_warning("failed to sync Zarn CLI Skills: " + error.alternate());
  print_reinstall_hint(build_info());
}

// A stale Skill left in place is still one of the installed Skills, and an older one: the sync cannot have brought
// it to the version, so the warning names it rather than doubting the sync.
void warn_if_still_behind(const report::SkillsReport& skills, const std::vector<report::StaleSkill>& stale,
                          std::string_view version) {
  if (skills.status == SkillsStatus::UpToDate) return;
  std::string kept;
  for (const auto& s : stale) {
    // Both "kept" and "failed" entries are still in the install directory, so both are named; two
    // of them come out as "a", "b".
    if (s.action == "moved") continue;
    kept += (kept.empty() ? "\"" : ", \"") + console::escape_control_chars(s.name) + "\"";
  }
  if (!kept.empty()) {
    console::print_warning("Skills sync finished, but stale Skills directories left in the install directory keep "
                           "the Skills below v" + std::string(version) + ": " + kept +
                           "; move them out with: zarn update --skills --yes");
    return;
  }
  console::print_warning(
      "Skills sync finished but local Skills are still not at the target version — the sync may not have taken "
      "effect");
  print_reinstall_hint(build_info());
}

// The stale Skills and the status after them: `sync` has run (or was not needed) for `version`.
SkillsOutcome after_sync(OutputMode mode, const std::string& version, bool yes, bool synced,
                         report::SkillsReport before) {
  // Stale directories are handled before skills_status runs again, because one left in place still
  // counts towards the lowest version and one moved out no longer does. Without a sync, `before`
  // is returned as it was.
  SkillsOutcome out{.skills = std::move(before), .stale_skills = handle_stale_skills(mode, version, yes)};
  if (synced) {
    out.skills = skills_status(version);
    warn_if_still_behind(out.skills, out.stale_skills, version);
  }
  return out;
}

void warn_interrupted() { console::print_warning("Skills sync interrupted with Ctrl+C; nothing of it is left running"); }

}  // namespace

CommandResult run_update_skills(CommandEnv& env, const UpdateArgs& args, const SyncTimes& times) {
  const std::string current(build_info().version);
  const report::SkillsReport status = skills_status(current);
  SkillsOutcome outcome{.skills = status};
  bool failed = false;
  bool interrupted = false;
  if (status.status != SkillsStatus::UpToDate) {
    // Ctrl+C ends the download tool or the script with its process group, and the report still follows.
    const auto ctrl_c = infra::CtrlCWatch::start();
    if (auto synced = sync_skills(current, times, ctrl_c.stop()); !synced) {
      // The sync's error does not tell an interruption from another failure by type, so the watch
      // is asked while it is still in scope.
      interrupted = ctrl_c.pressed();
      if (interrupted) {
        warn_interrupted();
      } else {
        warn_sync_failed(synced.error());
      }
      // `outcome` keeps the status from before the attempt, and stale handling is skipped: old
      // Skills are not moved out when their replacements may not have arrived.
      failed = true;
    } else {
      outcome = after_sync(env.output_mode, current, args.yes, true, status);
    }
  } else {
    outcome = after_sync(env.output_mode, current, args.yes, false, status);
  }
  const report::SkillsOnlyReport report{.skills = outcome.skills, .stale_skills = outcome.stale_skills};
  if (auto emitted = report::emit(env.output_mode, report); !emitted) return std::unexpected(std::move(emitted).error());
  if (interrupted) return ExitCode{infra::kInterruptedExit};
  // An emit error comes first, then the interruption code, then 1. A sync that succeeded still
  // gives 1 if, for example, a stale Skill was kept at an older version.
  return ExitCode{static_cast<std::uint8_t>(failed || outcome.skills.status != SkillsStatus::UpToDate ? 1 : 0)};
}

SkillsOutcome skills_after_upgrade(OutputMode mode, const std::string& latest, bool yes, const SyncTimes& times,
                                   const std::function<bool()>& stop) {
  const report::SkillsReport status = skills_status(latest);
  // Stricter than run_update_skills, which syncs on any status but UpToDate: here only
  // UpdateRequired leads to a sync, and the other statuses go straight to stale handling.
  if (status.status != SkillsStatus::UpdateRequired) return after_sync(mode, latest, yes, false, status);
  if (auto synced = sync_skills(latest, times, stop); !synced) {
    // `stop` defaults to an empty std::function, and calling one throws, so it is tested first.
    if (stop && stop()) {
      warn_interrupted();
    } else {
      warn_sync_failed(synced.error());
    }
    return {.skills = status};
  }
  return after_sync(mode, latest, yes, true, status);
}

}  // namespace zarn::cli::update
