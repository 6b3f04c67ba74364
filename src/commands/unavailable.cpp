// Bodies of the commands that are not part of this build: each answers "error: `zarn <command>` is not
// available in this build" and exit code 1. A command that lands replaces its line here by its own file.
// Keep the README's "What it does not do" list in step with this file.
#include "commands/calib/hand_model/hand_model.hpp"
#include "commands/calib/tactile/tactile.hpp"
#include "commands/command.hpp"
#include "commands/upgrade/rollback/rollback.hpp"

namespace zarn::cli {
namespace {

CommandResult unavailable(std::string name) { return std::unexpected(Error(NotInThisBuild{std::move(name)})); }

}  // namespace

CommandResult upgrade::run_upgrade_rollback(CommandEnv&, const UpgradeArgs&) { return unavailable("upgrade rollback"); }
// Both `calib` commands have bodies of their own.
CommandResult run_calib(CommandEnv& env, const CalibArgs& a) {
  if (const auto* ik = std::get_if<calib::IkArgs>(&a.command)) return calib::hand_model::run_calib_hand_model(env, *ik);
  return calib::tactile::run_calib_tactile(env, std::get<calib::CalibrateArgs>(a.command));
}

}  // namespace zarn::cli
