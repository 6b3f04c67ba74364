/*
 * Declares the path, list and dump handlers, which take the command environment with their parsed
 * arguments and return a CommandResult.
 */
#pragma once
// `zarn logs`: its four sub-commands.

#include "commands/command.hpp"
#include "commands/logs/dump/collect.hpp"

namespace zarn::cli::logs {

using DumpArgs = cli::logs::DumpArgs;
using ListArgs = cli::logs::ListArgs;
using PathArgs = cli::logs::PathArgs;

CommandResult run_logs_path(CommandEnv& env, const PathArgs& args);
CommandResult run_logs_list(CommandEnv& env, const ListArgs& args);

// The defaulted options let run_logs pass only env and args.
CommandResult run_logs_dump(CommandEnv& env, const DumpArgs& args, const SnapshotOptions& options = {});

}  // namespace zarn::cli::logs
