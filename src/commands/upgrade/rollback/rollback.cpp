/*
 * Rolls one device back to its backup firmware, from connecting to the exit code.
 * run_upgrade_rollback checks that the device type supports it, asks for confirmation, then blocks
 * on a coroutine that waits for the SDK's executor and for Ctrl+C at once. Feedback arrives
 * meanwhile through a shared progress object, whose lock guards the bar and whose flag decides how
 * a failure is classified. The run's end, its parsed output and that flag together become the
 * report, which is recorded and then printed.
 */
#include "commands/upgrade/rollback/rollback.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <chrono>
#include <memory>

#include "commands/upgrade/prompt.hpp"
#include "commands/upgrade/rollback/feedback.hpp"
#include "commands/upgrade/rollback/result.hpp"
#include "console/lines.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"
#include "device/device_type.hpp"
#include "device/session.hpp"
#include "report/emit.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/execute/builder.hpp"

namespace zarn::cli::upgrade {
namespace {

using RollbackClock = std::chrono::steady_clock;
using RollbackRun = rt::JoinHandle<sdk::ExecuteResult>;

constexpr std::string_view kRollbackRefusal =
    "refusing to roll back without --yes in non-interactive output mode (--json/--jsonl)";
constexpr std::string_view kFirstCtrlC =
    "rollback in progress; interrupting now can leave the hand half switched — press Ctrl+C again to abandon\n";
constexpr std::string_view kRollbackAbandoned = "the wait for the rollback was abandoned with Ctrl+C";

// The run's end, or nothing when a second Ctrl+C abandoned the wait.
using RollbackEnd = std::optional<std::expected<sdk::ExecuteResponse, std::string>>;

// Two layers can fail: the task itself, or the rollback it ran. Both are flattened to text here,
// since classify_rollback_error works on the wording alone.
std::expected<sdk::ExecuteResponse, std::string> rollback_end_of(RollbackRun::value_type joined) {
  if (!joined) return std::unexpected(joined.error().to_string());
  if (!*joined) return std::unexpected(joined->error().to_string());
  return std::move(**joined);
}

// The rollback has no time limit, and Ctrl+C does not stop it mid-switch: the first press only warns; the
// second gives up waiting and leaves the run to be dropped with the process.
asio::awaitable<RollbackEnd> wait_rollback(sdk::ExecuteBuilder request, RollbackProgress& progress,
                                           std::optional<rt::CtrlCListener> ctrl_c) {
  // Spawned as a task of its own so that the wait can be given up separately from the run.
  RollbackRun run = rt::spawn(sdk::execute_into_future(std::move(request)));
  // Without a listener there are no presses to count, so the wait ends only when the run does.
  if (!ctrl_c) co_return rollback_end_of(co_await run.join());
  for (int presses = 0;;) {
    auto won = co_await rt::select_biased(run.on_join(), ctrl_c->on_press());
    // Index 0 is the run's end; the other index is a press of Ctrl+C.
    if (won.index() == 0) co_return rollback_end_of(std::get<0>(std::move(won)));
    // The first press counts 1, prints the warning and loops; the second counts 2 and returns
    // nothing, which rollback_result reports as "unknown".
    if (++presses >= 2) {
      run.abort();
      co_return std::nullopt;
    }
    // The handler redraws the bar from another task, so the warning is written under the same
    // lock. The lock is released at the end of this pass, before the next co_await. A drawn bar
    // leaves the cursor on its line, hence the leading line break.
    std::lock_guard held(progress.lock);
    console::write_fd(STDERR_FILENO, progress.bar.drawing() ? "\n" + std::string(kFirstCtrlC) : std::string(kFirstCtrlC));
  }
}

// The handler shares the progress: an abandoned run may still report after the flow has moved on.
RollbackEnd run_rollback_executor(const sdk::Device& device, const std::shared_ptr<RollbackProgress>& progress,
                                  std::optional<rt::CtrlCListener> ctrl_c) {
  auto request = sdk::execute_builder_new(device, "rollback");
  request.on_feedback([progress](sdk::ExecutorFeedback e) { rollback_feedback_handler(*progress, e); });
  auto flow = wait_rollback(std::move(request), *progress, std::move(ctrl_c));
  // Reuses the runtime this thread already runs in, if there is one, and otherwise takes a
  // multi-threaded one. Either way the calling thread blocks until the wait ends.
  if (auto runtime = rt::Runtime::current()) return runtime->block_on(std::move(flow));
  return (*rt::Runtime::multi_thread())->block_on(std::move(flow));
}

// Listening from before the bar shows, so that no press while the run starts ends the process.
std::optional<rt::CtrlCListener> listen_ctrl_c() {
  auto listener = rt::CtrlC::listen();
  // Failing to listen is only a warning: the rollback goes ahead, just without the two-press
  // protection.
  if (listener) return std::move(*listener);
  console::print_warning("cannot listen for Ctrl+C: " + listener.error().message());
  return std::nullopt;
}

// The report of a run: its failure classified, its success confirmed only by the version it read back.
report::RollbackReport rollback_result(const std::string& sn, const std::optional<std::string>& before,
                                       const RollbackEnd& end, const RollbackOutputSummary& summary,
                                       bool unconfirmed, RollbackClock::duration elapsed) {
  // The order of the checks matters, because `end` has three states: empty when abandoned, an
  // error when the run failed, and a response otherwise. Each check makes the next dereference
  // valid.
  if (!end) return rollback_report_row(sn, before, "unknown", rollback_unconfirmed_message(sn, kRollbackAbandoned));
  if (!*end) {
    auto classified = classify_rollback_error(sn, end->error(), unconfirmed);
    return rollback_report_row(sn, before, std::move(classified.status), std::move(classified.error));
  }
  if (!summary.firmware_after) {
    return rollback_report_row(sn, before, "unknown", rollback_unconfirmed_message(sn, kAfterNotReadBack));
  }
  // Whole seconds, rounded down: 12999 ms gives 12. When the executor's duration is missing or
  // negative, the time measured around the run is used.
  const std::uint64_t seconds =
      summary.duration_ms && *summary.duration_ms >= 0
          ? static_cast<std::uint64_t>(*summary.duration_ms) / 1000
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  return report::RollbackReport{.sn = sn,
                                .status = "ok",
                                .firmware_before = before,
                                .firmware_after = summary.firmware_after,
                                .duration_s = seconds,
                                .error = std::nullopt};
}

std::expected<void, Error> confirm_rollback(const std::string& sn, std::string_view type_name,
                                            const std::optional<std::string>& before) {
  using console::Stream;
  // The serial number and version come from the device, so their control characters are escaped
  // before they reach the terminal.
  const std::string lines[] = {
      "device: " + console::style_cyan(console::escape_control_chars(sn), Stream::Stderr) + " (" +
          std::string(type_name) + ")",
      "current firmware: " +
          console::style_cyan(before ? console::escape_control_chars(*before) : "unknown", Stream::Stderr),
      "action: roll back the device to its backup firmware  " +
          console::style_yellow_bold("⚠ target version unknown until rollback completes", Stream::Stderr),
  };
  return confirm_proceed(lines);
}

}  // namespace

CommandResult run_upgrade_rollback(CommandEnv& env, const UpgradeArgs& args) {
  // Checked before connecting, so a refused command does not touch the device.
  if (is_machine(env.output_mode) && !args.yes) return fail(std::string(kRollbackRefusal));

  device::DeviceManager& manager = device_manager(env);
  const device::DeviceContext ctx{manager, env.output_mode};
  const TargetArgs target{.sn = args.rollback->sn, .address = {}, .handedness = {}};
  auto connected = device::connect_with_spinner(ctx, target, "cli");
  if (!connected) return std::unexpected(std::move(connected.error()));
  device::DeviceHandle dev = std::move(*connected);

  const sdk::Device* device = dev->sdk();
  // Points into the device's own record, so it may only be used while the session is open. It
  // stays null both without an SDK handle and without a record, and either case is refused below
  // as type "unknown".
  const auto* info = device != nullptr && device->client_device()->device_info()
                         ? &*device->client_device()->device_info()
                         : nullptr;
  if (info == nullptr || !device::device_type_rollback_supported(info->device_type)) {
    const std::string_view name = info != nullptr ? device::device_type_name(info->device_type) : "unknown";
    device::close_device_session(manager, std::move(dev));
    return fail("device type '" + std::string(name) + "' does not support rollback");
  }
  const std::string sn = dev->serial_number();
  const std::string_view type_name = device::device_type_name(info->device_type);
  // An empty version counts as unknown. Otherwise it gets the same "v" form as the version read
  // back later, so the report shows both alike.
  const std::optional<std::string> before =
      info->firmware_version.empty() ? std::nullopt : std::optional(normalize_version_v(info->firmware_version));
  oplog::set_operation_device(*env.context, sn, std::string(type_name));

  if (!args.yes) {
    if (auto confirmed = confirm_rollback(sn, type_name, before); !confirmed) {
      // The handle is closed on this path too, whether the user declined or the answer could not
      // be read.
      device::close_device_session(manager, std::move(dev));
      return std::unexpected(std::move(confirmed.error()));
    }
  }

  auto ctrl_c = listen_ctrl_c();
  const auto progress = std::make_shared<RollbackProgress>(is_machine(env.output_mode), sn);
  const auto started = RollbackClock::now();
  const RollbackEnd end = run_rollback_executor(*device, progress, std::move(ctrl_c));
  {
    // An abandoned run may still be sending feedback, so even the final clearing of the bar takes
    // the lock.
    std::lock_guard held(progress->lock);
    progress->bar.finish_and_clear();
  }
  // An abandoned or failed run has no output to parse, so its summary stays empty and the record
  // carries no slave versions.
  const RollbackOutputSummary summary =
      end && *end ? parse_rollback_output((*end)->summary) : RollbackOutputSummary{};
  const report::RollbackReport report =
      rollback_result(sn, before, end, summary, progress->outcome_unconfirmed, RollbackClock::now() - started);

  // An abandoned wait leaves the session to the process's end: closing it would wait for the run.
  if (end) device::close_device_session(manager, std::move(dev));
  // Recorded before printing, so that a failure to write the report does not lose the outcome.
  oplog::set_operation_outcome(*env.context, "rollback", rollback_operation_outcome(report, summary));
  if (auto shown = report::emit(env.output_mode, report); !shown) return std::unexpected(std::move(shown.error()));
  // An "unknown" outcome exits with 1 just like a failed one; only the status text tells them
  // apart.
  return ExitCode(report.status == "ok" ? 0 : 1);
}

}  // namespace zarn::cli::upgrade
