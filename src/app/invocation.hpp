#pragma once
// One run of one parsed command with the steps every command shares: before it the application context, the
// usage record, the event log's start record (not for `sub`) and the start-up check (not for `update`); after
// it the SDK clean-up, at most a second's wait for the check, the error report, the end record, the usage event
// and the telemetry flush.

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/sdk_cleanup.hpp"
#include "commands/command.hpp"
#include "zarn/runtime/asio.hpp"

namespace zarn::cli {

// The routing table: the command's body with its arguments.
CommandResult route_command(CommandEnv& env, const Commands& command);

// What the common steps run; the program's own unless a test hands in others.
struct InvocationHooks {
  std::function<CommandResult(CommandEnv&, const Commands&)> run = route_command;
  std::function<std::unique_ptr<SdkCleanup>()> cleanup = make_sdk_cleanup;
};

// Returns the exit code; a command error has been reported by then. `args` are the process arguments.
asio::awaitable<ExitCode> run_invocation(const Commands& command, OutputMode mode, std::span<const std::string> args,
                                         const InvocationHooks& hooks);

}  // namespace zarn::cli
