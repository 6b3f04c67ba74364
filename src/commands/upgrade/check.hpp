#pragma once
// The read-only modes of `upgrade`: --check (is there newer firmware for each device?) and --list (every catalog
// version for a device). Neither writes to a device nor asks for confirmation; each device's session is closed
// before the catalog is asked.

#include <optional>
#include <string>

#include "commands/command.hpp"
#include "error/error.hpp"
#include "report/upgrade.hpp"

namespace zarn::cli::upgrade {

// "failed", no latest version, the error with its causes.
report::CheckRow failed_check_row(std::string sn, std::optional<std::string> device_type,
                                  std::optional<std::string> current, const Error& error);

// Exit code 1 when any row has an error.
CommandResult run_upgrade_check(CommandEnv& env, const UpgradeArgs& args);
CommandResult run_upgrade_list(CommandEnv& env, const UpgradeArgs& args);

}  // namespace zarn::cli::upgrade
