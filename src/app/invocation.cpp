/*
 * Runs one parsed command and does the bookkeeping around it. run_invocation opens the usage event
 * and the operation log record, lets the hooks run the command, closes the device sessions, and
 * only then turns the result into an exit code that goes into both records. route_command picks
 * the handler by the type held in the command variant.
 */
#include "app/invocation.hpp"

#include "app/report.hpp"
#include "app/startup_check.hpp"
#include "infra/log_dir.hpp"
#include "oplog/writer.hpp"
#include "telemetry/usage.hpp"

namespace zarn::cli {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a finished command is held up by the update check begun at its start.
constexpr std::chrono::milliseconds kStartupCheckWait{1000};

}  // namespace

CommandResult route_command(CommandEnv& env, const Commands& command) {
  return std::visit(
      [&](const auto& args) -> CommandResult {
        using T = std::decay_t<decltype(args)>;
        // Only the matching branch is compiled for each type, so every handler is called with its
        // own argument type. A type without a line here falls through to the last branch and ends
        // with 0 without doing anything.
        if constexpr (std::is_same_v<T, DevicesArgs>) return run_devices(env, args);
        else if constexpr (std::is_same_v<T, PingArgs>) return run_ping(env, args);
        else if constexpr (std::is_same_v<T, ResourcesArgs>) return run_resources(env, args);
        else if constexpr (std::is_same_v<T, GetArgs>) return run_get(env, args);
        else if constexpr (std::is_same_v<T, SetArgs>) return run_set(env, args);
        else if constexpr (std::is_same_v<T, SubArgs>) return run_sub(env, args);
        else if constexpr (std::is_same_v<T, UpgradeArgs>) return run_upgrade(env, args);
        else if constexpr (std::is_same_v<T, VizArgs>) return run_viz(env, args);
        else if constexpr (std::is_same_v<T, DoctorArgs>) return run_doctor(env, args);
        else if constexpr (std::is_same_v<T, LogsArgs>) return run_logs(env, args);
        else if constexpr (std::is_same_v<T, CalibArgs>) return run_calib(env, args);
        else if constexpr (std::is_same_v<T, UserArgs>) return run_user(env, args);
        else if constexpr (std::is_same_v<T, UpdateArgs>) return run_update(env, args);
        else if constexpr (std::is_same_v<T, RecordArgs>) return run_record(env, args);
        else return ExitCode{0};  // `completions` is answered before routing
      },
      command);
}

asio::awaitable<ExitCode> run_invocation(const Commands& command, OutputMode mode, std::span<const std::string> args,
                                         const InvocationHooks& hooks) {
  telemetry::register_app_context();
  const auto usage_started = Clock::now();
  telemetry::CliCommand usage = telemetry::telemetry_track_command(command, mode);

  // `sub` streams frames at its own pace and leaves no records in the event log.
  const bool logged = !std::holds_alternative<SubArgs>(command);
  std::optional<std::filesystem::path> log_file;
  if (logged) log_file = infra::operation_log_path();
  const auto command_started = Clock::now();
  // Written before the command runs, so a run that is killed midway still leaves its beginning in
  // the log.
  if (logged) oplog::append_operation_log(log_file, oplog::begin_command_record(args));

  CommandEnv env{.output_mode = mode};
  const std::unique_ptr<SdkCleanup> cleanup = hooks.cleanup();
  // `update` checks for itself.
  std::optional<UpdateRefresh> refresh =
      std::holds_alternative<UpdateArgs>(command) ? std::nullopt : startup_update_check(mode);

  const CommandResult result = hooks.run(env, command);
  // Sessions are closed on success and on error alike, before the wait for the update check, so
  // that they are not kept open during it.
  close_sdk_sessions(*cleanup);
  co_await await_update_refresh(std::move(refresh), kStartupCheckWait);

  ExitCode code = 0;
  std::optional<std::string> error_text;
  if (result) {
    code = *result;
  } else {
    // The log gets this text, while report_command_error tells the user in the output mode and
    // decides the exit code.
    error_text = result.error().alternate();
    code = report_command_error(mode, result.error(), args);
  }
  if (logged) {
    oplog::append_operation_log(log_file, oplog::finish_command_record(*env.context, args, code,
                                                                       Clock::now() - command_started, error_text));
  }
  // The event needs the final code, and the flush has to follow it to include it.
  telemetry::finish_command_event(std::move(usage), code, Clock::now() - usage_started);
  telemetry::flush();
  co_return code;
}

}  // namespace zarn::cli
