/*
 * Dispatches the parsed sub-command held in the variant to its handler. Export is the remaining
 * case: std::get throws std::bad_variant_access if the variant holds anything but ExportArgs.
 */
#include "commands/logs/logs.hpp"

#include "commands/logs/export/export.hpp"

namespace zarn::cli {

CommandResult run_logs(CommandEnv& env, const LogsArgs& args) {
  if (const auto* path = std::get_if<logs::PathArgs>(&args.command)) return logs::run_logs_path(env, *path);
  if (const auto* list = std::get_if<logs::ListArgs>(&args.command)) return logs::run_logs_list(env, *list);
  if (const auto* dump = std::get_if<logs::DumpArgs>(&args.command)) return logs::run_logs_dump(env, *dump);
  return logs::export_support_bundle(env, std::get<logs::ExportArgs>(args.command));
}

}  // namespace zarn::cli
