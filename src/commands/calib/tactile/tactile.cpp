/*
 * Runs one tactile calibration of a glove, from the terminal check to the exit code. The request
 * gets its prompt handler and progress printer, races against Ctrl+C, and its end is folded into
 * either a report or an error. The prompt handler and the outcome step share one PromptFailures
 * object, because a prompt nobody could answer and an operator's stop both arrive as a cancelled
 * run. Once a connection has been tried, success and failure each leave a telemetry record, and an
 * open session is closed before a failure is written or handed back.
 */
#include "commands/calib/tactile/tactile.hpp"

#include <chrono>
#include <fmt/format.h>

#include <zarn/nlohmann_json.hpp>

#include "app/report.hpp"
#include "commands/calib/tactile/cancellation.hpp"
#include "commands/calib/tactile/output.hpp"
#include "commands/calib/tactile/progress.hpp"
#include "commands/calib/tactile/prompt.hpp"
#include "commands/calib/tactile/prompt_key.hpp"
#include "console/lines.hpp"
#include "console/terminal.hpp"
#include "device/session.hpp"
#include "format/format.hpp"
#include "report/emit.hpp"
#include "report/tactile.hpp"
#include "telemetry/flow_events.hpp"
#include "zarn/sdk/execute/builder.hpp"

namespace zarn::cli::calib::tactile {
namespace {

using Clock = std::chrono::steady_clock;

// The serial number is escaped so that control characters in it cannot act on the terminal. The
// seconds are rounded for display only: 7.5 shows as "7.5s", while the request carries the full
// value.
std::string banner(const std::string& sn, const CalibrateArgs& args) {
  std::string text = "Zarn Glove tactile calibration\n";
  text += "  device serial number: " + format::escape_controls(sn) + "\n";
  text += "  operation: collect four guided actions, check data, train, and verify the model\n";
  text += fmt::format("  collection time per action: {:.1f}s\n", args.seconds);
  text += fmt::format("  training epochs: {}\n", args.epochs);
  text += "  install model: true\n";
  if (args.non_interactive) {
    text += "  prompts: automatically accepted (--non-interactive)\n  abort: press Ctrl+C\n";
  } else {
    text += "  abort: type q at a prompt, or press Ctrl+C\n";
  }
  return text;
}

// The prompt handler is given the request's own cancel token, so a Ctrl+C read as a key at a
// prompt cancels this very run.
sdk::ExecuteBuilder tactile_request(const sdk::Device& device, const CalibrateArgs& args,
                                    const std::shared_ptr<PromptFailures>& failures) {
  auto request = sdk::execute_builder_new(device, "calibrate_tactile")
                     .with_f32("seconds_per_pose", args.seconds)
                     .with_u32("epochs", args.epochs)
                     .with_bool("install", true);
  // Without a given sensitivity the parameter is left out altogether, not sent with a default.
  if (args.sensitivity) request.with_f64("sensitivity", *args.sensitivity);
  request.on_feedback(tactile_progress_printer());
  // Unattended, every prompt is accepted, but the wearer is still told each motion and given time to begin it.
  if (args.non_interactive) {
    // This handler takes no `failures`, so an unattended run that ends cancelled is reported as
    // the operator's cancel.
    request.on_prompt(tactile_prompt_announcer(request.cancel_token()));
  } else {
    request.on_prompt(tactile_prompt_responder(request.cancel_token(), failures));
  }
  return request;
}

bool is_cancelled(const sdk::SdkError& e) {
  return e.kind == sdk::SdkError::Kind::ExecuteError && e.code == sdk::kExecutorCancelled;
}

// A run stopped because its prompts could not be answered: not the operator's cancel, and not a Ctrl+C.
Error unanswered(const Error& failure) {
  // Matched by exact text, so the message has to arrive here unwrapped. It then becomes the same
  // usage error as the check at the start of the command.
  if (failure.message() == kPromptsNeedTerminal) return Error(UsageError{std::string(kPromptsNeedTerminal)});
  // A closed input, for example, reads as "tactile calibration failed", then "a prompt could not
  // be answered", then "end of input".
  return Error::caused_by("tactile calibration failed", Error::caused_by("a prompt could not be answered", failure));
}

// The run's end as the report, or the command's error.
std::expected<report::CalibrationReport, Error> outcome_of(std::expected<sdk::ExecuteResult, Error> ended,
                                                           const std::string& sn, const PromptFailures& failures) {
  // There are two layers of failure: the outer one comes from the race and passes through
  // unchanged, the inner one is the SDK's own and is sorted below.
  if (!ended) return std::unexpected(std::move(ended.error()));
  const sdk::ExecuteResult& result = *ended;
  if (!result) {
    if (is_cancelled(result.error())) {
      // Looked at before the cancellation is believed: a failed prompt answers Abort, and would
      // otherwise pass for an operator's stop with exit code 130.
      if (auto failure = failures.first()) return std::unexpected(unanswered(*failure));
      return std::unexpected(Error(TactileCalibrationCancelled{}));
    }
    return std::unexpected(Error::caused_by("tactile calibration failed", Error(result.error().to_string())));
  }
  std::optional<std::string> data;
  // An empty summary, or a response of another kind, reaches the report builder as no data.
  if (result->kind == sdk::ExecuteResponse::Kind::Completed && !result->summary.empty()) data = result->summary;
  return report::tactile_calibration_report_from_result(sn, data);
}

telemetry::TactileCalibMeasures measures_of(const report::CalibrationReport& r) {
  return {.best_val_loss = r.best_val_loss,
          .alive_taxels = r.alive_taxels,
          .dead_pct = r.dead_pct,
          .verified_alive_taxels = r.verified_alive_taxels};
}

// In the JSON modes a failure ends with its record on stdout, where the report would have been (the
// cancellation's line still goes to stderr); the human mode leaves the error to the front end.
CommandResult failure_result(OutputMode mode, Error error) {
  // The human mode returns the error for the dispatcher to print. The JSON modes return the exit
  // code as a value instead, so the dispatcher has no error left to report a second time.
  if (!is_machine(mode)) return std::unexpected(std::move(error));
  const std::uint8_t code = exit_code_for(error);
  if (error.kind() == ErrorKind::TactileCalibrationCancelled) write_tactile_stderr(error.message() + "\n");
  const nlohmann::ordered_json record{{"error", {{"code", code}, {"message", error.alternate()}}}};
  // By default dump() throws on text that is not valid UTF-8; with `replace` the bad bytes become
  // U+FFFD and the record still gets out.
  const auto replace = nlohmann::json::error_handler_t::replace;
  (void)console::write_report((mode == OutputMode::Json ? record.dump(2, ' ', false, replace)
                                                        : record.dump(-1, ' ', false, replace)) + "\n");
  return code;
}

}  // namespace

CommandResult run_calib_tactile(CommandEnv& env, const CalibrateArgs& args) {
  const auto started = Clock::now();
  const auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started); };
  // The wearer is never sent to a first motion whose prompt nobody can answer: refused before the glove is
  // touched, reported by the front end as any usage error (its JSON object with argv in the JSON modes).
  if (!args.non_interactive && !console::stdin_is_terminal()) {
    return std::unexpected(Error(UsageError{std::string(kPromptsNeedTerminal)}));
  }
  device::DeviceManager& manager = device_manager(env);

  auto connected = device::connect_with_spinner({manager, env.output_mode}, TargetArgs{.sn = args.sn},
                                                "tactile-calibrate");
  if (!connected) {
    // No session exists yet, hence the empty serial number; `false` marks the failure as not a
    // cancellation.
    telemetry::track_tactile_calib(telemetry::tactile_calib_failure_record(false, elapsed()), "");
    return failure_result(env.output_mode, std::move(connected.error()));
  }
  // From here to close_device_session there is no early return; one added in between would skip
  // the disconnect.
  device::DeviceHandle session = std::move(*connected);
  const std::string sn = session->serial_number();
  write_tactile_stderr(banner(sn, args));

  // Wrapped in a lambda so that a missing SDK handle takes the same path through telemetry and
  // closing as a failed run.
  auto outcome = [&]() -> std::expected<report::CalibrationReport, Error> {
    if (session->sdk() == nullptr) {
      return std::unexpected(
          Error::caused_by("tactile calibration failed", Error("the device is not connected through the SDK")));
    }
    // Shared ownership, since the handler inside the request holds it too; it is read only after
    // the race has returned.
    auto failures = std::make_shared<PromptFailures>();
    return outcome_of(tactile_run_race_ctrl_c(tactile_request(*session->sdk(), args, failures)), sn, *failures);
  }();
  std::expected<void, Error> result;
  if (outcome) {
    // Recorded before the report is written, so it tells of the calibration alone: a failed write
    // still makes the command fail, but the run stays counted as a success.
    telemetry::track_tactile_calib(telemetry::tactile_calib_success_record(measures_of(*outcome), elapsed()), sn);
    result = report::emit(env.output_mode, *outcome);
  } else {
    const bool cancelled = outcome.error().kind() == ErrorKind::TactileCalibrationCancelled;
    telemetry::track_tactile_calib(telemetry::tactile_calib_failure_record(cancelled, elapsed()), sn);
    result = std::unexpected(std::move(outcome.error()));
  }
  device::close_device_session(manager, std::move(session));
  if (!result) return failure_result(env.output_mode, std::move(result.error()));
  return 0;
}

}  // namespace zarn::cli::calib::tactile
