#pragma once
// What a command body receives and returns, and the body of every command of the table.
//
// A command body is one function `run_<command>(CommandEnv&, const <Args>&)` declared here. It returns an exit
// code, or an error that the dispatcher reports once ("error: " and the chain, or the JSON error object);
// bodies never print their own fatal error. Results go to stdout through the console layer, everything else
// to stderr. Bodies that are not part of this build are defined in unavailable.cpp.

#include <cstdint>
#include <expected>
#include <memory>

#include "console/output_mode.hpp"
#include "device/manager.hpp"
#include "error/error.hpp"
#include "grammar/cli.hpp"
#include "oplog/context.hpp"

namespace zarn::cli {

namespace upgrade {
struct UpgradeSettings;
}

using ExitCode = std::uint8_t;
using CommandResult = std::expected<ExitCode, Error>;

// Handed to every command besides its own arguments.
struct CommandEnv {
  OutputMode output_mode = OutputMode::Human;
  // Where the command gets its devices; null: the process-wide SDK manager. Tests put their own here.
  device::DeviceManager* devices = nullptr;
  // What the command adds to its finish record in the event log (oplog::set_operation_*); never null.
  std::shared_ptr<oplog::CommandContext> context = std::make_shared<oplog::CommandContext>();
  // The time limits and executor of `upgrade`; null: the product's.
  std::shared_ptr<const upgrade::UpgradeSettings> upgrade_settings = nullptr;
};

// The invocation's device manager (see CommandEnv::devices).
device::DeviceManager& device_manager(const CommandEnv& env);

CommandResult run_devices(CommandEnv& env, const DevicesArgs& args);
CommandResult run_ping(CommandEnv& env, const PingArgs& args);
CommandResult run_resources(CommandEnv& env, const ResourcesArgs& args);
CommandResult run_get(CommandEnv& env, const GetArgs& args);
CommandResult run_set(CommandEnv& env, const SetArgs& args);
CommandResult run_sub(CommandEnv& env, const SubArgs& args);
CommandResult run_upgrade(CommandEnv& env, const UpgradeArgs& args);
CommandResult run_viz(CommandEnv& env, const VizArgs& args);
CommandResult run_doctor(CommandEnv& env, const DoctorArgs& args);
CommandResult run_logs(CommandEnv& env, const LogsArgs& args);
CommandResult run_calib(CommandEnv& env, const CalibArgs& args);
CommandResult run_user(CommandEnv& env, const UserArgs& args);
CommandResult run_update(CommandEnv& env, const UpdateArgs& args);
CommandResult run_record(CommandEnv& env, const RecordArgs& args);

}  // namespace zarn::cli
