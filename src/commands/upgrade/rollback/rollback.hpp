#pragma once
// `zarn upgrade rollback`: the ZH2's switch back to its previous firmware slot, reached from `run_upgrade`.

#include "commands/command.hpp"

namespace zarn::cli::upgrade {

CommandResult run_upgrade_rollback(CommandEnv& env, const UpgradeArgs& args);

}  // namespace zarn::cli::upgrade
