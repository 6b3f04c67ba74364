#include "commands/logs/logs.hpp"

namespace zarn::cli {

CommandResult run_logs(CommandEnv& env, const LogsArgs& args) {
  if (const auto* dump = std::get_if<logs::DumpArgs>(&args.command)) return logs::run_logs_dump(env, *dump);
  return run_logs_unavailable(args);
}

}  // namespace zarn::cli
