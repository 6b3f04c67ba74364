// `zarn record`: `list` reads the run directories; `teleop` is not part of this build yet.
#include "commands/command.hpp"
#include "commands/record/history.hpp"

namespace zarn::cli {

CommandResult run_record(CommandEnv& env, const RecordArgs& args) {
  if (const auto* list = std::get_if<record::ListArgs>(&args.command)) {
    return record::list_recording_history(env.output_mode, list->days);
  }
  return std::unexpected(Error(NotInThisBuild{"record teleop"}));
}

}  // namespace zarn::cli
