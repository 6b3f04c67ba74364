// `zarn logs path`: the log directory, whether or not it exists yet.
#include "commands/logs/logs.hpp"
#include "infra/log_dir.hpp"
#include "report/emit.hpp"
#include "report/logs.hpp"

namespace zarn::cli::logs {

CommandResult run_logs_path(CommandEnv& env, const PathArgs&) {
  auto dir = infra::log_dir_text();
  if (!dir) return std::unexpected(std::move(dir).error());
  if (auto emitted = report::emit(env.output_mode, report::LogDirReport{.path = *dir}); !emitted) {
    return std::unexpected(emitted.error());
  }
  return ExitCode{0};
}

}  // namespace zarn::cli::logs
