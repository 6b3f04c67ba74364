#pragma once
#include <functional>
// The Skills steps of `update`: `update --skills` on its own, and the Skills after an upgrade.

#include <string>
#include <vector>

#include "commands/command.hpp"
#include "commands/update/skills/sync.hpp"
#include "report/update.hpp"

namespace zarn::cli::update {

// `update --skills`: syncs the Skills to this program's version when they are not at it, then handles stale
// Skills; exit code 1 when they are still not up to date.
CommandResult run_update_skills(CommandEnv& env, const UpdateArgs& args, const SyncTimes& times = {});

struct SkillsOutcome {
  report::SkillsReport skills = {};
  std::vector<report::StaleSkill> stale_skills = {};
};

// After an upgrade to `latest`: Skills that need an update are synced to it (Skills that are not installed stay
// so), then stale Skills are handled. Problems are warnings only. `stop` ends the sync early (Ctrl+C).
SkillsOutcome skills_after_upgrade(OutputMode mode, const std::string& latest, bool yes, const SyncTimes& times = {},
                                   const std::function<bool()>& stop = {});

}  // namespace zarn::cli::update
