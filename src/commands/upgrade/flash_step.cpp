#include "commands/upgrade/flash_step.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cctype>
#include <zarn/nlohmann_json.hpp>
#include <thread>

#include "commands/upgrade/bounded.hpp"
#include "commands/upgrade/flash.hpp"
#include "commands/upgrade/flash_rules.hpp"
#include "commands/upgrade/identity.hpp"
#include "commands/upgrade/progress.hpp"
#include "commands/upgrade/settings.hpp"
#include "console/terminal.hpp"
#include "format/trim.hpp"
#include "device/select.hpp"
#include "device/session.hpp"
#include "infra/process_exit.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/core/semver.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/execute/builder.hpp"
#include "zarn/sdk/execute/registry.hpp"
#include "zarn/sdk/execute/upgrade_protocol.hpp"

namespace zarn::cli::upgrade {
namespace {

constexpr std::uint8_t kZh2Code = 2;
constexpr std::uint8_t kTransferReadyPercent = 9;

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

std::string without_leading_v(std::string text) {
  const auto first = text.find_first_not_of("vV");
  return first == std::string::npos ? std::string() : text.substr(first);
}

void add_note(report::UpgradeRow& row, const std::string& note) {
  row.note = row.note ? *row.note + "; " + note : note;
}

// Connects on a thread of its own within `limit`; none when the limit passed (no time left counts at once).
using Connected = std::expected<device::DeviceHandle, Error>;
std::optional<BoundedResult<Connected>> connect_within(const CommandEnv& env, const TargetArgs& target,
                                                       std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) return std::nullopt;
  device::DeviceManager* manager = &device_manager(env);
  const OutputMode mode = env.output_mode;
  return run_within(limit, [manager, target, label = upgrade_operation_id(), mode] {
    return device::connect_device({*manager, mode}, target, label);
  });
}

// Whether a serial number a device gave is `sn`, blanks around either aside.
bool same_serial(std::string_view given, std::string_view sn) {
  return format::trim_blanks(given) == format::trim_blanks(sn);
}

// A connection to the device once it answers: at the target's address when it was given one (a broadcast scan
// may not reach it there), else to `sn` once a fresh scan lists it; none while it does not answer. A device that
// lost power is still booting when the flash fails: connecting by serial number then would aim at the address it
// held before and, refused there, wait on the shared route to the session that died with it.
std::optional<device::DeviceHandle> connect_when_listed(device::DeviceManager& manager, OutputMode mode,
                                                        const TargetArgs& target, const std::string& sn,
                                                        std::string_view label) {
  TargetArgs fresh{.sn = sn, .address = {}, .handedness = {}};
  if (target.address) {
    fresh = {.sn = {}, .address = target.address, .handedness = {}};
  } else {
    const auto scanned = manager.aggregate_scan();
    const auto listed = [&](const device::ScannedDevice& d) { return same_serial(d.sn, sn); };
    if (!scanned || std::ranges::none_of(*scanned, listed)) return std::nullopt;
  }
  auto connected = device::connect_device({manager, mode}, fresh, label);
  if (!connected) return std::nullopt;
  return std::move(*connected);
}

// The firmware version a fresh connection reports, once the device has answered a request on it (a record the
// manager still holds from before is no answer) with the serial number asked for (a device that took over its
// address is no answer either); none when it does not answer in time. Until half the limit has passed, a device
// that is not listed yet or does not answer is tried again.
std::optional<std::string> read_version_fresh(const CommandEnv& env, const TargetArgs& target, const std::string& sn,
                                              Clock::time_point deadline) {
  const auto limit = std::min(upgrade_settings(env).confirm_limit, remaining(deadline));
  if (limit <= std::chrono::milliseconds::zero()) return std::nullopt;
  device::DeviceManager* manager = &device_manager(env);
  const OutputMode mode = env.output_mode;
  const auto until = Clock::now() + limit / 2;  // the last attempt starts with time left to answer
  auto job = run_within(limit, [manager, target, sn, label = upgrade_operation_id(), mode,
                                until]() -> std::optional<std::string> {
    for (;;) {
      if (auto connected = connect_when_listed(*manager, mode, target, sn, label)) {
        const sdk::Device* sdk = (*connected)->sdk();
        const auto identity = sdk != nullptr ? read_firmware_identity(*sdk) : std::unexpected(Error("no device"));
        const bool answered = identity && same_serial(identity->sn, sn);
        auto version = answered ? device_firmware_version(**connected) : std::nullopt;
        device::close_device_session(*manager, std::move(*connected));
        if (answered) return version;
      }
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  if (!job) {
    infra::set_exit_without_waiting();
    return std::nullopt;
  }
  auto* version = std::get_if<std::optional<std::string>>(&*job);
  return version != nullptr ? *version : std::nullopt;
}

// Where a device stands after a failed flash, as read (none: no answer).
void note_device_state(report::UpgradeRow& row, const TargetArgs& target, const std::string& sn,
                       const std::optional<std::string>& before, const std::optional<std::string>& now, bool zh2) {
  const bool kept = now && before && core::versions_equal(*now, *before);
  if (kept) {
    add_note(row, "device kept firmware " + *before);
  } else if (now) {
    add_note(row, "device now reports " + *now);
  } else {
    add_note(row, "device state unknown; check with `zarn upgrade --check " + check_selector(target, sn) +
                      "` before retrying");
  }
  if (zh2 && !kept) add_note(row, "`zarn upgrade rollback --sn " + sn + "` returns it to its backup firmware");
}

struct ExecutorOutcome {
  std::optional<std::string> after;
  std::optional<std::uint64_t> duration_ms;
};

ExecutorOutcome read_summary(const std::string& summary) {
  ExecutorOutcome out;
  const auto json = nlohmann::json::parse(summary, nullptr, false);
  if (!json.is_object()) return out;
  if (const auto it = json.find("version_after"); it != json.end() && it->is_string()) {
    out.after = without_leading_v(it->get<std::string>());
  }
  if (const auto it = json.find("duration_ms"); it != json.end() && it->is_number_unsigned()) {
    out.duration_ms = it->get<std::uint64_t>();
  }
  return out;
}

// The runtime flashes run on outside any runtime; it is never torn down, so a run abandoned at its deadline may
// go on.
rt::Runtime& flash_runtime() {
  static auto* runtime = new std::shared_ptr<rt::Runtime>(rt::Runtime::multi_thread().value());
  return **runtime;
}

using Run = rt::JoinHandle<sdk::ExecuteResult>;
using RunResult = std::expected<sdk::ExecuteResponse, Error>;

// How the wait for the executor ended: its result, the deadline (the run is left going), or Ctrl+C (the run was
// stopped; `stopped` says whether it ended within the wait for it). Ctrl+C before the run starts: NotStarted.
struct ExecutorEnd {
  enum class Kind { Result, Deadline, Interrupted, NotStarted } kind = Kind::Deadline;
  std::optional<RunResult> result;
  bool stopped = false;
};

// An aborted run ends at its next suspension point; a blocking device call in progress is waited for this long.
constexpr auto kAbortWait = std::chrono::seconds(5);

ExecutorEnd run_executor(sdk::ExecuteBuilder request, Clock::time_point deadline, const infra::CtrlCWatch* ctrl_c) {
  auto race = [](sdk::ExecuteBuilder request, Clock::time_point deadline,
                 const infra::CtrlCWatch* ctrl_c) -> asio::awaitable<ExecutorEnd> {
    // Listening before the check, so that no press falls between the two.
    std::optional<rt::CtrlCListener> listener;
    if (ctrl_c != nullptr) {
      if (auto l = rt::CtrlC::listen()) listener.emplace(std::move(*l));
      if (ctrl_c->pressed()) co_return ExecutorEnd{.kind = ExecutorEnd::Kind::NotStarted, .result = {}, .stopped = true};
    }
    Run run = rt::spawn(sdk::execute_into_future(std::move(request)));
    auto to_result = [](Run::value_type joined) -> RunResult {
      if (!joined) return std::unexpected(Error(joined.error().to_string()));
      if (!*joined) return std::unexpected(device::sdk_error(joined->error()));
      return std::move(**joined);
    };
    auto timer = rt::on_deadline(rt::deadline_after(remaining(deadline)));
    if (listener) {
      auto won = co_await rt::select_biased(run.on_join(), std::move(timer), listener->on_press());
      if (won.index() == 0) co_return ExecutorEnd{.kind = ExecutorEnd::Kind::Result,
                                                  .result = to_result(std::get<0>(std::move(won))), .stopped = false};
      if (won.index() == 1) co_return ExecutorEnd{};
      run.abort();
      auto ended = co_await rt::select_biased(run.on_join(), rt::on_sleep(kAbortWait));
      co_return ExecutorEnd{.kind = ExecutorEnd::Kind::Interrupted, .result = {}, .stopped = ended.index() == 0};
    }
    auto won = co_await rt::select_biased(run.on_join(), std::move(timer));
    if (won.index() == 1) co_return ExecutorEnd{};
    co_return ExecutorEnd{.kind = ExecutorEnd::Kind::Result, .result = to_result(std::get<0>(std::move(won))),
                          .stopped = false};
  };
  if (auto runtime = rt::Runtime::current()) return runtime->block_on(race(std::move(request), deadline, ctrl_c));
  return flash_runtime().block_on(race(std::move(request), deadline, ctrl_c));
}

// Whether the device runs the version that was sent, as a fresh read shows it: only when that version differs
// from the one it ran before (a forced re-flash of the same version proves nothing).
bool runs_new_firmware(const std::optional<std::string>& expected, const std::optional<std::string>& before,
                       const std::optional<std::string>& now) {
  return expected && now && core::versions_equal(*now, *expected) && !(before && core::versions_equal(*before, *expected));
}

bool is_disconnect(const Error& error) {
  std::string text = error.alternate();
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("disconnected") != std::string::npos;
}

}  // namespace

FlashSource FlashSource::catalog(std::string image_path, const PlanStep& step) {
  return {.kind = Kind::Catalog, .image_path = std::move(image_path), .expected = step.firmware.version,
          .step = &step, .device_type = {}};
}
FlashSource FlashSource::package(std::string image_path, const report::Manifest& manifest) {
  return {.kind = Kind::Package, .image_path = std::move(image_path), .expected = manifest.version, .step = nullptr,
          .device_type = manifest.device_type};
}
FlashSource FlashSource::bare(std::string image_path) {
  return {.kind = Kind::Bare, .image_path = std::move(image_path), .expected = {}, .step = nullptr, .device_type = {}};
}

std::optional<std::string> flash_note(const FlashSource& source) {
  if (source.kind == FlashSource::Kind::Bare) return std::string(kUnverifiedNote);
  if (source.kind == FlashSource::Kind::Package && source.device_type.empty()) {
    return std::string("type check skipped: package declares no device_type");
  }
  return std::nullopt;
}

UpgradeFeedback::UpgradeFeedback(bool hide_bar, bool human, std::string sn)
    : sn_(std::move(sn)), bar_(upgrade_progress_bar(hide_bar, sn_)), state_lines_(human && !bar_.drawing()) {}

void UpgradeFeedback::on_event(const sdk::ExecutorFeedback& event) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  const auto percent = sdk::feedback_percent(event);
  if (percent) set_upgrade_percent(bar_, *percent);
  const auto state = sdk::feedback_upgrade_state(event);
  if (!state) return;
  // The device ready after its erase (Preparing at 9 %) is where the transfer begins.
  transferring_ = *state == sdk::UpgradeState::Transferring ||
                  (*state == sdk::UpgradeState::Preparing && percent && *percent >= kTransferReadyPercent);
  const std::string line = sn_ + ": " + std::string(sdk::upgrade_state_text(*state));
  bar_.set_message(line);
  if (state_lines_ && last_printed_ != state) {
    last_printed_ = state;
    console::write_fd(2, line + "\n");
  }
}

bool UpgradeFeedback::transferring() {
  std::lock_guard lock(mu_);
  return transferring_;
}

void UpgradeFeedback::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  bar_.finish_and_clear();
}

sdk::FeedbackFn upgrade_feedback_handler(std::shared_ptr<UpgradeFeedback> feedback) {
  return [feedback = std::move(feedback)](sdk::ExecutorFeedback event) {
    if (event.name == "upgrade") feedback->on_event(event);
  };
}

report::UpgradeRow flash_step(const FlashSource& source, const TargetArgs& target, const CommandEnv& env,
                              Clock::time_point deadline, bool force, const infra::CtrlCWatch* ctrl_c) {
  auto& manager = device_manager(env);
  const auto note = flash_note(source);
  auto noted = [&](report::UpgradeRow row) {
    if (note) set_row_note(row, *note);
    return row;
  };
  // 1-2: a connection of its own, raced against the deadline.
  auto spinner = device::connecting_spinner(env.output_mode, target);
  auto job = connect_within(env, target, remaining(deadline));
  spinner.finish_and_clear();
  if (!job) {
    infra::set_exit_without_waiting();
    return noted(failed_upgrade_row(device::target_label(target), std::nullopt, upgrade_deadline_error()));
  }
  if (auto* panicked = std::get_if<Panicked>(&*job)) {
    return noted(failed_upgrade_row(device::target_label(target), std::nullopt,
                                    Error("device connect task panicked: " + panicked->what)));
  }
  auto& connected = std::get<Connected>(*job);
  if (!connected) return noted(failed_upgrade_row(device::target_label(target), std::nullopt, connected.error()));
  device::DeviceHandle device = std::move(*connected);

  // 3-4: the device, and whether it is the one meant.
  const std::string sn = device->serial_number();
  const auto before = device_firmware_version(*device);
  const bool zh2 = device->device_type_code() == kZh2Code;
  auto close_with = [&](report::UpgradeRow row) {
    device::close_device_session(manager, std::move(device));
    return noted(std::move(row));
  };
  auto refuse = [&](Error error) { return close_with(failed_upgrade_row(sn, before, std::move(error))); };
  if (device->sdk() == nullptr) return refuse(Error("device has no SDK handle"));
  if (source.kind == FlashSource::Kind::Catalog) {
    auto identity = read_firmware_identity(*device->sdk());
    if (!identity) return refuse(std::move(identity.error()));
    const auto& planned = source.step->identity;
    if (identity->sn != planned.sn || identity->hw_version != planned.hw_version) {
      return refuse(Error("device identity changed since firmware selection; run upgrade again"));
    }
  } else if (source.kind == FlashSource::Kind::Package) {
    if (const auto prefix = device_type_prefix(source.device_type); prefix && !sn.starts_with(*prefix)) {
      return refuse(Error("firmware device type '" + source.device_type + "' does not match device SN '" + sn + "'"));
    }
  }

  // 5-8: the version rules.
  const auto& expected = source.expected;
  const bool same_version = expected && before && core::versions_equal(*expected, *before);
  if (source.kind == FlashSource::Kind::Catalog) {
    const auto parsed = before ? core::parse_version_trim_v(*before) : std::nullopt;
    const auto below = [&](const std::string& version) {
      const auto order = core::compare_versions(*before, version);
      return !order || *order < 0;
    };
    if (const auto& least = source.step->requires_at_least; least && (!parsed || below(*least))) {
      return refuse(Error("upgrade failed"));
    }
    if (const auto& transition = source.step->transition_target; transition) {
      if (!parsed) return refuse(Error("upgrade failed"));
      if (!below(*transition)) return close_with(skipped_upgrade_row(sn, before, "up to date"));
    }
  }
  if (same_version && !force) {
    return close_with(skipped_upgrade_row(sn, before, "already on " + expected.value_or("this version")));
  }

  // 9-11: the executor, under what is left of the deadline.
  const auto& settings = upgrade_settings(env);
  auto feedback = std::make_shared<UpgradeFeedback>(is_machine(env.output_mode), env.output_mode == OutputMode::Human, sn);
  const auto started = Clock::now();
  if (remaining(deadline) == std::chrono::milliseconds::zero()) {
    feedback->finish();
    return close_with(firmware_error_hint(sn, before, upgrade_deadline_error()));
  }
  auto request = sdk::execute_builder_new(*device->sdk(), "upgrade").with_string("file_path", source.image_path);
  request.on_feedback(upgrade_feedback_handler(feedback));
  std::optional<sdk::ScopedExecutorRow> own_executor;
  if (settings.executor) own_executor.emplace("upgrade", settings.executor);
  auto ran = run_executor(std::move(request), deadline, ctrl_c);
  own_executor.reset();
  feedback->finish();

  const auto elapsed_s = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
  };
  auto ok_row = [&](std::optional<std::string> after, std::uint64_t duration_s) {
    return report::UpgradeRow{.sn = sn, .status = "ok", .firmware_before = before, .firmware_expected = expected,
                              .firmware_after = std::move(after), .duration_s = duration_s, .note = std::nullopt,
                              .error = std::nullopt};
  };
  if (ran.kind == ExecutorEnd::Kind::NotStarted) {
    return close_with(failed_upgrade_row(sn, before, Error("interrupted with Ctrl+C before the flash")));
  }
  if (ran.kind == ExecutorEnd::Kind::Interrupted) {
    // What was sent may be half an image: the device decides on its own which slot it starts from.
    report::UpgradeRow row = failed_upgrade_row(sn, before, Error(std::string(kInterruptedFlash)));
    if (ran.stopped) {
      row = close_with(std::move(row));
    } else {
      infra::set_exit_without_waiting();
      row = noted(std::move(row));
    }
    add_note(row, interrupted_flash_advice(target, sn, zh2));
    return row;
  }
  if (ran.kind == ExecutorEnd::Kind::Deadline) {
    infra::set_exit_without_waiting();
    auto row = close_with(firmware_error_hint(sn, before, upgrade_deadline_error()));
    note_device_state(row, target, sn, before, std::nullopt, zh2);
    return row;
  }
  if (!*ran.result) {
    const Error error = std::move(ran.result->error());
    device::close_device_session(manager, std::move(device));
    const auto now = read_version_fresh(env, target, sn, deadline);
    // The run failed on its way back (the reconnect, the read-back), yet the device runs what was sent.
    if (runs_new_firmware(expected, before, now)) return noted(ok_row(without_leading_v(*now), elapsed_s()));
    auto row = noted(firmware_error_hint(sn, before, error));
    const bool kept = now && before && core::versions_equal(*now, *before);
    if (kept && feedback->transferring() && is_disconnect(error)) {
      add_note(row, "power lost during the transfer; the device kept firmware " + *before);
      return row;
    }
    note_device_state(row, target, sn, before, now, zh2);
    return row;
  }
  const auto outcome = read_summary((*ran.result)->summary);
  report::UpgradeRow row =
      close_with(ok_row(outcome.after, outcome.duration_ms ? *outcome.duration_ms / 1000 : elapsed_s()));
  if (!expected) return row;
  // Nothing that failed reads "ok": the device must run the version that was sent.
  auto fail_row = [&](std::string error, const std::optional<std::string>& now) {
    row.status = "failed";
    row.error = std::move(error);
    note_device_state(row, target, sn, before, now, zh2);
  };
  if (outcome.after) {
    if (!core::versions_equal(*outcome.after, *expected)) {
      fail_row("device reports firmware " + *outcome.after + " after the upgrade, expected " + *expected,
               outcome.after);
    }
    return row;
  }
  const auto now = read_version_fresh(env, target, sn, deadline);
  if (now && core::versions_equal(*now, *expected)) {
    row.firmware_after = without_leading_v(*now);
    return row;
  }
  fail_row("firmware version after the upgrade could not be confirmed (expected " + *expected + ", device reports " +
               now.value_or("no answer") + ")",
           now);
  return row;
}

std::string check_selector(const TargetArgs& target, const std::string& sn) {
  return target.address ? "--address " + *target.address : "--sn " + sn;
}

std::string interrupted_flash_advice(const TargetArgs& target, const std::string& sn, bool rollback_supported) {
  std::string advice = "the device may be between images; check it with `zarn upgrade --check " +
                       check_selector(target, sn) + "`";
  if (rollback_supported) advice += ", or return it to its backup firmware with `zarn upgrade rollback --sn " + sn + "`";
  return advice;
}

}  // namespace zarn::cli::upgrade
