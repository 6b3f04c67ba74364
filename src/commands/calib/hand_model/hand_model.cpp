// The flow of `zarn calib hand-model`, one pass after another: choose the user, choose and connect the glove,
// settle whose glove it is, check it, run the calibration, report. In a terminal it is a guided dialogue whose
// "Recalibrate" starts a new pass; otherwise one unattended pass.
#include "commands/calib/hand_model/hand_model.hpp"

#include <chrono>

#include "commands/calib/hand_model/dialogue.hpp"
#include "commands/calib/hand_model/events.hpp"
#include "commands/calib/hand_model/glove.hpp"
#include "commands/calib/hand_model/run.hpp"
#include "commands/calib/hand_model/summary.hpp"
#include "commands/calib/hand_model/user_menu.hpp"
#include "console/lines.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"
#include "device/session.hpp"
#include "format/format.hpp"
#include "infra/process_exit.hpp"
#include "telemetry/flow_events.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

using report::calibration::DeviceIdentity;
using report::calibration::UserIdentity;
using Clock = std::chrono::steady_clock;

// Used when the user settled at the start of a pass is the default one, so the pass ends before
// any glove is looked for.
constexpr std::string_view kDefaultUserRefused =
    "the default SDK user cannot run hand model calibration; create a named user with `zarn user create <name> "
    "--switch`, or select one with `zarn user switch <name>` first";
// Covers the later check: the user settled at the start was a named one, yet the connected glove's
// parameters turn out to belong to the default user.
constexpr std::string_view kBoundToDefaultUser =
    "SDK user changed to the default user before the device was bound; the default SDK user cannot run hand model "
    "calibration. Select a named user with `zarn user switch <name>` and retry";
constexpr std::string_view kPreviousModelActive = "The previously saved hand model remains active.";

UserIdentity identity_of(const sdk::UserInfo& user) {
  return {.user_id = user.user_id, .display_name = user.display_name};
}

// The failure kinds and the usage event's reasons are the same table.
static_assert(static_cast<int>(telemetry::IkFailReason::Output) == static_cast<int>(HandModelErrorKind::Output));
// The cast carries the number across unchanged, so both enums must list their entries in the same
// order. The assertion compares the Output entry alone; swapping two others would still compile
// and send the wrong reason.
telemetry::IkFailReason fail_reason(HandModelErrorKind kind) {
  return static_cast<telemetry::IkFailReason>(static_cast<std::uint8_t>(kind));
}

// An earlier success of this invocation.
struct Previous {
  // Copied out of the finished pass, which is gone once the loop starts the next one, so that a
  // later pass left early can still report this result.
  sdk::UserInfo user;
  DeviceIdentity device;
  report::JsonValue result;
};

// How one pass ended.
struct Pass {
  // A pass left before its run keeps NoResult, which report() turns into a cancellation or into
  // the earlier success.
  HandModelOutcome outcome = HandModelOutcome::of(HandModelOutcome::Kind::NoResult);
  // Set by leave() for Left::PromptCancelled; the reports then skip their closing line.
  bool prompt_cancelled = false;
  // Kept apart from the outcome because note_previous_model() needs it for passes that did not
  // succeed.
  bool model_stored = false;
  // Empty until a glove is connected. It is dereferenced without a test only after a connection,
  // and a successful outcome implies one.
  std::optional<DeviceIdentity> device;
  std::optional<UserIdentity> user;
  // Filled at the very end of run_pass(), so it holds a user only for a pass that reached the run;
  // failures and cancellations report through `user` instead.
  sdk::UserInfo user_info;
};

// Holds what outlasts a single pass: the mode, the arguments, the device manager and the last
// success. run() loops over run_pass(), which hands back a Pass and leaves the final report and
// exit code to the report functions. The arguments are kept by reference, so they must outlive
// run().
class HandModelFlow {
 public:
  HandModelFlow(CommandEnv& env, const IkArgs& args)
      : mode_(env.output_mode), interactive_(console::is_interactive(mode_)), args_(args),
        manager_(device_manager(env)) {}

  // Only a successful interactive pass can lead to another one, through the finished menu. Every
  // other ending goes to report(), including an unattended success.
  CommandResult run() {
    if (interactive_) show(hand_model_intro());
    for (;;) {
      Pass pass = run_pass();
      if (pass.outcome.kind == HandModelOutcome::Kind::Success && interactive_) {
        auto choice = calibration_finished_menu(pass.user_info, pass.outcome.result);
        // A failure of the menu itself decides the exit code, even though the calibration before
        // it succeeded.
        if (!choice) return report_failure(pass, choice.error());
        if (const auto* c = std::get_if<FinishedChoice>(&*choice); c && *c == FinishedChoice::Recalibrate) {
          // Saved before the loop repeats: if the next pass is left at a menu, report() falls back
          // on this and the command still ends with 0. A second success followed by Recalibrate
          // replaces it.
          previous_ = Previous{pass.user_info, *pass.device, pass.outcome.result};
          continue;
        }
        // An answer that is not a FinishedChoice ends the command without the outro, but still as
        // a success.
        if (std::holds_alternative<FinishedChoice>(*choice)) show(finished_outro());
        return report_success(pass.user_info, *pass.device, pass.outcome.result);
      }
      return report(pass);
    }
  }

 private:
  // ---- one pass ----

  Pass run_pass() {
    // Goes through user, glove, bound user, device check and run in that order, filling in the
    // Pass as facts become known, so that an early exit reports exactly what was settled by then.
    // Steps before the run end through fail() or leave().
    const auto started = Clock::now();
    Pass pass;
    device::DeviceHandle session;
    // Every way out before the run sends its usage event and closes the session.
    const auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started); };
    const auto sn = [&] { return pass.device ? pass.device->sn : std::string(); };
    const auto close = [&] {
      // The handle is reset after being handed over, so calling this again, or before a connection
      // exists, does nothing.
      if (session) device::close_device_session(manager_, std::move(session));
      session.reset();
    };
    // The event goes out before the session is closed, so the reported time leaves out the
    // closing. The lambda moves the enclosing `pass` out, so a caller must return its result at
    // once and not touch `pass` again.
    const auto fail = [&](HandModelError e) {
      telemetry::track_ik_calib_failure(fail_reason(e.kind), elapsed(), sn());
      close();
      pass.outcome = HandModelOutcome::failed(std::move(e));
      return std::move(pass);
    };
    const auto leave = [&](Left left) {
      // Leaving a repeat pass before a glove is connected sends no aborted event, since the
      // command will still report the earlier success. With a session open, or with no earlier
      // success, the event is sent.
      if (session || !previous_) telemetry::track_ik_calib_aborted(elapsed(), sn());
      close();
      pass.outcome = HandModelOutcome::of(HandModelOutcome::Kind::NoResult);
      pass.prompt_cancelled = left == Left::PromptCancelled;
      return std::move(pass);
    };

    // The user, settled before any device is touched.
    sdk::UserInfo user;
    if (interactive_) {
      auto chosen = hand_model_user_menu();
      if (!chosen) return fail(std::move(chosen.error()));
      if (const auto* left = std::get_if<Left>(&*chosen)) return leave(*left);
      user = std::get<sdk::UserInfo>(std::move(*chosen));
    } else {
      auto current = sdk::current_user();
      if (!current) return fail({.kind = HandModelErrorKind::User, .message = current.error().to_string()});
      user = std::move(*current);
    }
    // Recorded before the default-user check so that the refusal's error record can name the user.
    pass.user = identity_of(user);
    if (user.is_default) return fail({.kind = HandModelErrorKind::DefaultUser, .message = std::string(kDefaultUserRefused)});

    // The glove.
    TargetArgs target = args_.target;
    if (interactive_) {
      auto chosen = scan_gloves(manager_, target);
      if (!chosen) return fail(std::move(chosen.error()));
      if (const auto* left = std::get_if<Left>(&*chosen)) return leave(*left);
      target = std::get<TargetArgs>(std::move(*chosen));
      auto connected = connect_selected_glove(manager_, target);
      if (!connected) return fail(std::move(connected.error()));
      session = std::move(*connected);
    } else {
      auto connected = device::connect_with_spinner({manager_, mode_}, target, "cli");
      if (!connected) return fail({.kind = HandModelErrorKind::Connection, .message = connected.error().alternate()});
      session = std::move(*connected);
    }
    // Set straight after connecting: from here on sn() yields the serial number for usage events,
    // and failure reports carry the device.
    pass.device = DeviceIdentity{.sn = session->serial_number()};

    // The glove's parameters belong to whoever was current when it connected: the result goes there.
    auto bound = device_bound_user(*session);
    if (!bound) return fail(std::move(bound.error()));
    // Must precede the move below, as the note needs both names. Outside the human mode nothing is
    // said here, but the events carry the bound user's identity.
    if (bound->user_id != user.user_id && mode_ == OutputMode::Human) note_user_change(user, *bound);
    user = std::move(*bound);
    pass.user = identity_of(user);
    // Repeated because the bound user may differ from the one checked earlier.
    if (user.is_default) return fail({.kind = HandModelErrorKind::DefaultUser, .message = std::string(kBoundToDefaultUser)});
    if (auto ok = check_hand_model_device(*session); !ok) return fail(std::move(ok.error()));

    // Stays empty in an unattended run, which neither reads the glove's side nor asks about
    // overwriting a stored model.
    std::optional<console::PictureSide> side;
    if (interactive_) {
      auto hand_side = read_calibration_hand_side(*session);
      if (!hand_side) return fail(std::move(hand_side.error()));
      show_selected_device(pass.device->sn, *hand_side);
      auto go_on = confirm_recalibration(user, *hand_side);
      if (!go_on) return fail(std::move(go_on.error()));
      if (const auto* left = std::get_if<Left>(&*go_on)) return leave(*left);
      side = *hand_side == 0 ? console::PictureSide::Left : console::PictureSide::Right;
    }

    RunEnd end = run_hand_model_calibration({.device = *session->sdk(),
                                             .mode = mode_,
                                             .interactive = interactive_,
                                             .side = side,
                                             .device_identity = *pass.device,
                                             .user_identity = *pass.user,
                                             .timeout_s = args_.timeout_s});
    // Comes before the outcome is moved into the pass, and before closing so that the measured
    // time ends with the run.
    track_run(end.outcome, elapsed(), pass.device->sn);
    close();
    // When work of the run is still going on, the process is told not to wait for it at exit.
    if (end.still_running) infra::set_exit_without_waiting();
    pass.outcome = std::move(end.outcome);
    pass.model_stored = end.model_stored;
    pass.user_info = std::move(user);
    return pass;
  }

  // Names are passed through escape_controls because they are printed to a terminal and could
  // contain control characters.
  void note_user_change(const sdk::UserInfo& chosen, const sdk::UserInfo& bound) const {
    const std::string bound_name = format::escape_controls(bound.display_name);
    if (interactive_) {
      show(warning_log("The device bound to '" + bound_name + "' while connecting; calibration will be stored there."));
      return;
    }
    console::write_stderr("SDK user changed while connecting: '" + format::escape_controls(chosen.display_name) +
                          "' → '" + bound_name + "'. This calibration is attributed to '" + bound_name + "'.\n");
  }

  // Records a pass that reached the run; earlier exits are recorded by fail() and leave().
  // Whatever is neither a success nor a failure counts as aborted.
  static void track_run(const HandModelOutcome& outcome, std::chrono::nanoseconds elapsed, const std::string& sn) {
    using Kind = HandModelOutcome::Kind;
    if (outcome.kind == Kind::Success) {
      telemetry::track_ik_calib(telemetry::ik_calib_success_record(outcome.result, elapsed), sn);
    } else if (outcome.kind == Kind::Failed) {
      telemetry::track_ik_calib(telemetry::ik_calib_failure_record(fail_reason(outcome.error_kind), elapsed), sn);
    } else {
      telemetry::track_ik_calib(telemetry::ik_calib_aborted_record(elapsed), sn);
    }
  }

  // ---- reports ----

  CommandResult report(const Pass& pass) {
    switch (pass.outcome.kind) {
      case HandModelOutcome::Kind::Success: return report_success(pass.user_info, *pass.device, pass.outcome.result);
      case HandModelOutcome::Kind::Failed:
        return report_failure(pass, {.kind = pass.outcome.error_kind, .message = pass.outcome.message});
      case HandModelOutcome::Kind::Cancelled: return report_cancelled(pass);
      case HandModelOutcome::Kind::NoResult: break;
    }
    // NoResult means the operator left before a run. On a first pass that is a cancellation, code
    // 9; after an earlier success it reports that success, code 0.
    if (!previous_) return report_cancelled(pass);
    if (interactive_ && !pass.prompt_cancelled) show(finished_outro());
    return report_success(previous_->user, previous_->device, previous_->result);
  }

  // In the human mode only an unattended run writes the summary here; the dialogue has already
  // been through its finished menu. Other modes emit the result event, and a failed write replaces
  // the success code with its own error.
  CommandResult report_success(const sdk::UserInfo& user, const DeviceIdentity& device, const report::JsonValue& result) {
    if (mode_ == OutputMode::Human) {
      if (!interactive_) {
        auto written =
            console::write_report("Calibration finished\n" + calibration_summary_text(user, result, false) + "\n");
        if (!written) return std::unexpected(std::move(written.error()));
      }
      return ExitCode{kExitSuccess};
    }
    auto emitted = emit_result_event(mode_, {.device = device, .user = identity_of(user), .result = result});
    if (!emitted) return std::unexpected(std::move(emitted.error()));
    return ExitCode{kExitSuccess};
  }

  // The earlier model stays in use only when this pass stored none.
  void note_previous_model(const Pass& pass) const {
    if (interactive_ && previous_ && !pass.model_stored) show(warning_log(kPreviousModelActive));
  }

  // An earlier success does not soften the exit code: a failed repeat pass still returns its own
  // failure code.
  CommandResult report_failure(const Pass& pass, const HandModelError& error) {
    note_previous_model(pass);
    return report_hand_model_failure(mode_, pass.device, pass.user, error, interactive_);
  }

  // Also reached when a repeat pass is cancelled during its run, so the command then returns 9
  // despite an earlier success.
  CommandResult report_cancelled(const Pass& pass) {
    note_previous_model(pass);
    if (interactive_) {
      if (!pass.prompt_cancelled) show(cancelled_outro());
    } else if (auto emitted = emit_cancelled_event(mode_, {.device = pass.device, .user = pass.user}); !emitted) {
      return std::unexpected(std::move(emitted.error()));
    }
    return ExitCode{kExitCancelled};
  }

  // Must stay declared ahead of interactive_, which is initialised from it; members are
  // initialised in declaration order.
  OutputMode mode_;
  bool interactive_;
  const IkArgs& args_;
  device::DeviceManager& manager_;
  std::optional<Previous> previous_;
};

}  // namespace

CommandResult report_hand_model_failure(OutputMode mode, const std::optional<DeviceIdentity>& device,
                                        const std::optional<UserIdentity>& user, const HandModelError& error,
                                        bool interactive) {
  const ExitCode code = exit_code_of(error.kind);
  if (mode != OutputMode::Human) {
    // The message goes into the record as it is; the two terminal branches below escape its
    // control characters. If the record cannot be emitted, that error is returned in place of the
    // failure's code.
    auto emitted = emit_error_event(
        mode, {.device = device, .user = user, .error = report::calibration::error_body(error.kind, error.message)});
    if (!emitted) return std::unexpected(std::move(emitted.error()));
  } else if (interactive) {
    show(error_log(format::escape_controls(error.message)));
  } else {
    console::write_stderr(console::style_red_bold("✘", console::Stream::Stderr) + " " +
                          format::escape_controls(error.message) + "\n");
  }
  return code;
}

CommandResult run_calib_hand_model(CommandEnv& env, const IkArgs& args) { return HandModelFlow(env, args).run(); }

}  // namespace zarn::cli::calib::hand_model
