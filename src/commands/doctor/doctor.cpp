// `zarn doctor`, top to bottom: the list; the checkup; or an active item: serial number, hand side, gates,
// connection, type check, the worker with its Ctrl+C watcher, the device back, the session closed, the report.
#include "commands/doctor/doctor.hpp"

// GCC 12 reports the coroutine frames' own delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <zarn/nlohmann_json.hpp>

#include "commands/doctor/default_item.hpp"
#include "commands/doctor/report.hpp"
#include "commands/doctor/runtime.hpp"
#include "commands/doctor/thumb_opposition.hpp"
#include "commands/logs/interrupt.hpp"
#include "console/lines.hpp"
#include "console/spinner.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"
#include "device/device_type.hpp"
#include "device/select.hpp"
#include "device/session.hpp"
#include "infra/ctrl_c_watch.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/runtime/task.hpp"

namespace zarn::cli::doctor {
namespace {

// A Ctrl+C (or SIGTERM) is answered between the steps and amid the glove's sampling: the device being checked is
// closed, what was left undone is said, and the exit code is 130; a second one ends the process at once.
CommandResult run_checkup(CommandEnv& env, const DoctorArgs& args, const DoctorRun& run) {
  // Both are set up before the checkup starts and last until this function returns, so a press is
  // caught in every step, the report included.
  const logs::Interrupt interrupt;
  const infra::SecondPressExit second_press;
  DefaultItemOptions options = run.checkup;
  // Either source ends the checkup: the interrupt or a `stop` that the caller had already put into
  // `run.checkup`. Both are captured by value, so the callback does not refer back to `run`.
  options.stop = [interrupt, given = run.checkup.stop] { return interrupt.requested() || (given && given()); };
  auto result = run_default_item(env, args.target, options);
  // Asked before the result is looked at, so an interrupt outranks both an error and a finished
  // checkup. When the press came too late to stop a step, "ending" is named as the step and the
  // list of what was left undone is empty.
  if (interrupt.requested()) {
    const std::string during = result && result->stopped_during ? *result->stopped_during : "ending";
    return logs::Interrupt::stop("doctor", during, result ? result->left_undone : std::vector<std::string>{},
                                 "no report was made");
  }
  if (!result) return std::unexpected(std::move(result.error()));
  const report::ItemReport report = build_default_report(*result);
  if (auto emitted = emit_default_item_report(env, report, *result, args.verbose); !emitted) {
    return std::unexpected(std::move(emitted.error()));
  }
  // The report is already out at this point; the error only sets how the command ends. It needs
  // devices that were found and none diagnosed. An empty scan, or a target the user named, leaves
  // the exit code to the report's verdict.
  if (!is_target_given(args.target) && result->devices_found > 0 && !result->any_diagnosed) {
    return fail("no device could be diagnosed");
  }
  return report::exit_code(report.verdict);
}

// The serial number given, or chosen among the scanned devices of the item's type.
std::expected<std::string, Error> resolve_sn(const CommandEnv& env, const DoctorArgs& args, const DoctorItem& item,
                                             const console::PromptIo& io) {
  const std::string item_name(item.name);
  const std::string device(*item.device);
  if (args.target.sn) {
    // The model is read from the serial number itself, so a number of another device type is
    // refused before any connection is tried.
    const auto* type = device::device_type_by_model_code(*args.target.sn);
    if (type == nullptr || type->name != device) {
      return std::unexpected(Error(DoctorParamError{"item '" + item_name + "' supports " + device + " devices; '" +
                                                    *args.target.sn + "' is not applicable; pass an applicable --sn"}));
    }
    return *args.target.sn;
  }
  // Without a terminal nobody can choose, so the serial number must be given; the scan is not even
  // started.
  if (!console::is_interactive(env.output_mode, io)) {
    return std::unexpected(Error(DoctorParamError{"item '" + item_name +
                                                  "' requires an explicit --sn in non-interactive use; run `zarn "
                                                  "devices` to see available devices"}));
  }
  auto rows = device::scan_devices(device_manager(env));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<device::DiscoveredDevice> applicable;
  for (const auto& row : *rows) {
    // Only devices of the item's type are offered, so the user cannot pick one that the type check
    // would turn down.
    if (row.device_type == device) applicable.push_back(row);
  }
  if (applicable.empty()) {
    return std::unexpected(
        Error(DoctorParamError{"no " + device + " device found; item '" + item_name + "' requires one"}));
  }
  auto chosen = device::select_device(env.output_mode, applicable,
                                      {.prompt = "Select a device for " + item_name, .extra_item = "Exit",
                                       .hide_hints = true},
                                      io);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Choosing "Exit", or any outcome without a device, counts as a cancelled selection.
  if (chosen->kind != device::DeviceSelection::Kind::Selected || chosen->device == nullptr) {
    return std::unexpected(Error(SelectionCancelled{}));
  }
  return chosen->device->sn;
}

// The fourth character tells the side, and only 'J' and 'K' are known: "ABCJ01" passes, while
// "ABCX01" does not. The length is tested first so that a number of three characters or fewer is
// refused without reading past its end.
bool hand_side_known(std::string_view sn) { return sn.size() >= 4 && (sn[3] == 'J' || sn[3] == 'K'); }

// Machine output never prompts: an item that moves the device needs `--yes`, and any other passes.
// Otherwise the preconditions are shown even with `--yes`, which skips only the question. A "no"
// comes back as `DoctorAborted`, not as a failure of the prompt.
std::expected<void, Error> pass_gates(const CommandEnv& env, const DoctorArgs& args, const DoctorItem& item,
                                      const console::PromptIo& io) {
  if (is_machine(env.output_mode)) {
    if (item.moves_device && !args.yes) {
      return std::unexpected(Error(DoctorParamError{active_item_needs_yes_message(item)}));
    }
    return {};
  }
  if (item.moves_device) print_item_preconditions(item, io);
  if (args.yes) return {};
  auto confirmed = confirm_item_start(io);
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  if (!*confirmed) return std::unexpected(Error(DoctorAborted{}));
  return {};
}

// Sets the flag at the first Ctrl+C or SIGTERM, or at once when neither can be listened for.
asio::awaitable<void> watch_for_cancel(std::shared_ptr<CancelFlag> cancel) {
  auto ctrl_c = rt::CtrlC::listen();
  auto term = rt::TermSignal::listen();
  if (!ctrl_c || !term) {
    // Without both listeners the user could not stop the run, so it is cancelled from the outset
    // instead of going ahead unstoppable.
    cancel->store(true);
    co_return;
  }
  // Waits for whichever comes first; the flag is the only thing the worker shares with this
  // coroutine.
  co_await rt::select_random(ctrl_c->on_press(), term->on_press());
  cancel->store(true);
}

using WorkerResult = std::expected<zarn::doctor::ThumbOppositionOutcome, Error>;

// The exit code of a device error (any error the front end does not single out).
constexpr std::uint8_t kDeviceErrorExit = 1;

// Runs the item on a blocking thread while the watcher listens on the runtime. The arguments are
// taken by value so that the coroutine frame owns them, and the worker lambda copies them again
// for its own thread.
asio::awaitable<WorkerResult> run_worker(std::shared_ptr<DeviceSlot> slot, RecipeContext context) {
  auto watcher = rt::spawn(watch_for_cancel(context.cancel));
  auto worker = rt::spawn_blocking([slot, context] { return run_item_on_blocking_thread(slot, context); });
  auto joined = co_await worker.join();
  // Without a press the watcher would wait on after the item has ended, so it is aborted once the
  // worker is joined.
  watcher.abort();
  // A failed join means the task itself broke down; an error of the item arrives inside the joined
  // value and is passed on unchanged.
  if (!joined) co_return fail("doctor item task failed: " + joined.error().to_string());
  co_return std::move(*joined);
}

// The order matters: serial number, hand side and gates come before the connection, so that a
// refused or declined run never opens a session. From the connection on, the session is either
// handed to the slot or closed here.
CommandResult run_active_item(CommandEnv& env, const DoctorArgs& args, const DoctorItem& item, const DoctorRun& run) {
  auto sn = resolve_sn(env, args, item, run.io);
  if (!sn) return std::unexpected(std::move(sn.error()));
  if (!hand_side_known(*sn)) {
    // An unknown hand side is reported like any item result, with exit code 1; if the report
    // cannot be written, that error is returned instead.
    if (auto emitted = emit_item_report(env, build_hand_side_report(item, *sn)); !emitted) {
      return std::unexpected(std::move(emitted.error()));
    }
    return ExitCode{1};
  }
  if (auto gates = pass_gates(env, args, item, run.io); !gates) return std::unexpected(std::move(gates.error()));

  // Looked up before connecting, so an item without a body ends here with no session to close.
  const auto entry = run.entries.find(item.name);
  if (entry == run.entries.end()) return std::unexpected(Error(NotInThisBuild{"doctor " + std::string(item.name)}));

  auto& manager = device_manager(env);
  TargetArgs target;
  target.sn = *sn;
  auto connected = device::connect_exclusive_with_spinner({manager, env.output_mode}, target, "doctor-item");
  if (!connected) return std::unexpected(std::move(connected.error()));
  // The connected device's own type code decides here, as the earlier test went by the serial
  // number alone. On a mismatch the session is closed before the report is written, so a failed
  // write cannot leave it open.
  if ((*connected)->device_type_code() != item_device_type(item)) {
    const report::ItemReport report = build_not_supported_report(item, *sn);
    device::close_device_session(manager, std::move(*connected));
    if (auto emitted = emit_item_report(env, report); !emitted) return std::unexpected(std::move(emitted.error()));
    return ExitCode{1};
  }

  // Said before the hand moves, so that the operator knows what the verdict rests on.
  if (item.name == "thumb_opposition") console::print_warning(std::string(kStandInModelWarning));
  // The slot carries the session to the worker thread and back. While the item runs, this function
  // holds no session of its own and must not use `connected`, which has been moved from.
  auto slot = std::make_shared<DeviceSlot>();
  slot->put(std::move(*connected));
  // What the hand is doing, on a terminal only: the run takes half a minute.
  console::Spinner progress = console::new_spinner_string(is_machine(env.output_mode), "starting the check...");
  // `progress` is captured by reference, which holds because the call below blocks until the
  // worker has been joined, and the spinner is cleared only after that. The cancel flag is shared,
  // so the copies of the context all see the same one.
  RecipeContext context{.entry = entry->second, .time_limit = std::chrono::seconds(120),
                        .cancel = std::make_shared<CancelFlag>(false),
                        .progress = [&progress](const std::string& text) { progress.set_message(text); }};
  WorkerResult outcome = block_on_runtime(run_worker(slot, context));
  progress.finish_and_clear();
  // Read once after the run, so that the report's mark and the exit code cannot disagree.
  const bool cancelled = context.cancel->load();

  report::ItemReport report;
  // This starting value is what an item that ended in an error exits with, unless it was
  // cancelled.
  ExitCode code = 1;
  std::map<std::string, report::JsonValue> error_fields;
  if (!outcome) {
    error_fields = {{"error", report::JsonValue(nlohmann::ordered_json(outcome.error().alternate()))}};
    // After an error the worker may or may not have put the session back, so it is closed only
    // when the slot holds one.
    if (auto device = slot->take_if_present()) device::close_device_session(manager, std::move(*device));
    report = build_failed_item_report(item, *sn, outcome.error().alternate());
  } else {
    auto device = slot->take_if_present();
    if (!device) return fail("doctor device was not returned by the recipe task");
    report = build_active_item_report(*outcome, item, *sn);
    // Marked before the verdict is turned into an exit code, so that the code follows the marked
    // report.
    if (cancelled) mark_report_cancelled(report);
    code = report::exit_code(report.verdict);
    // A parameter left changed on the device must not read as success, whatever the fingers gave.
    if (code == 0 && report.device_changes && !report.device_changes->unrestored.empty()) code = kDeviceErrorExit;
    device::close_device_session(manager, std::move(*device));
  }
  // A cancellation has an exit code of its own, which replaces the one worked out above, whether
  // the item gave an outcome or an error.
  if (cancelled) code = 9;
  // Written last, after the session has been closed, so an output error cannot hold up the device.
  if (auto emitted = emit_item_report(env, report, std::move(error_fields)); !emitted) return std::unexpected(std::move(emitted.error()));
  return code;
}

}  // namespace

ItemEntries built_in_entries() { return {{"thumb_opposition", thumb_opposition_entry()}}; }

// The text goes into the error that `pass_gates` returns; nothing is printed here.
std::string active_item_needs_yes_message(const DoctorItem& item) {
  std::string text = "active item '" + std::string(item.name) +
                     "' moves the device and requires `-y` / `--yes` in non-interactive mode\n\n"
                     "Preconditions to confirm before re-running with `-y`:\n";
  for (const auto& line : item.preconditions) text += "  - " + std::string(line) + "\n";
  text +=
      "\nIf you are an AI agent: STOP, confirm each precondition with the user, then re-run with `-y`.\n"
      "If you are writing a script: add `-y` once the setup is confirmed.";
  return text;
}

void print_item_preconditions(const DoctorItem& item, const console::PromptIo& io) {
  std::string text = console::style_yellow_bold("Preconditions:", console::Stream::Stderr) + "\n";
  for (const auto& line : item.preconditions) text += "  - " + std::string(line) + "\n";
  console::write_fd(io.out, text + "\n");
}

// Only an explicit yes confirms; an empty line, closed input or any other word gives false. A read
// error is returned as an error, so that it is not taken for a "no".
std::expected<bool, Error> confirm_item_start(const console::PromptIo& io) {
  console::write_fd(io.out, "proceed? [y/N] ");
  std::string line;
  for (;;) {
    char c = 0;
    // One byte at a time, so that nothing after the line break is taken from the stream. A read
    // interrupted by a signal is simply tried again.
    const ssize_t n = ::read(io.in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("failed to read the confirmation: " + std::string(std::strerror(errno)));
    // End of input closes the line just as a line break does: "y" without a line break still
    // confirms.
    if (n == 0 || c == '\n') break;
    line += c;
  }
  // Trims blanks, tabs and the carriage return of a CRLF line, so " Yes\r" becomes "yes". A line
  // of nothing else has no first character and gives an empty answer.
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  std::string answer = first == std::string::npos ? "" : line.substr(first, last - first + 1);
  // `std::tolower` is undefined for negative values, so bytes above 0x7f go through unsigned char
  // first.
  for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

// `--list` wins over any item named with it. No item and "default" both mean the checkup; any
// other name must be in the item table.
CommandResult run_doctor_flow(CommandEnv& env, const DoctorArgs& args, const DoctorRun& run) {
  if (args.list) {
    if (auto emitted = emit_item_list_report(env, build_item_list()); !emitted) {
      return std::unexpected(std::move(emitted.error()));
    }
    return ExitCode{0};
  }
  if (!args.item || *args.item == "default") return run_checkup(env, args, run);
  const DoctorItem* item = lookup_doctor_item(*args.item);
  if (item == nullptr) {
    return std::unexpected(Error(DoctorParamError{"unknown item '" + *args.item +
                                                  "'; run `zarn doctor --list` to see available items"}));
  }
  // These two tests guard the item table, not user input: a non-default item must be of kind
  // `SingleSn` and name a device, which `resolve_sn` dereferences unchecked. An entry that breaks
  // this ends the process.
  if (item->kind != ItemKind::SingleSn) {
    console::write_stderr("internal error: entered unreachable code: default item does not go through run_item\n");
    std::abort();
  }
  if (!item->device) {
    console::write_stderr("SingleSn items must declare an applicable device\n");
    std::abort();
  }
  return run_active_item(env, args, *item, run);
}

}  // namespace zarn::cli::doctor

namespace zarn::cli {

// The defaults are the built-in entries, the default prompt streams and the default checkup
// options; `run_doctor_flow` takes them as an argument so that a caller can supply others.
CommandResult run_doctor(CommandEnv& env, const DoctorArgs& args) {
  return doctor::run_doctor_flow(env, args, doctor::DoctorRun{});
}

}  // namespace zarn::cli
