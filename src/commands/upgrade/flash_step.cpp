#include "commands/upgrade/flash_step.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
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

// A connection to `sn` once a fresh scan lists it; none while it does not answer discovery. A device that lost
// power is still booting when the flash fails: connecting by serial number then would aim at the address it held
// before and, refused there, wait on the shared route to the session that died with it.
std::optional<device::DeviceHandle> connect_when_listed(device::DeviceManager& manager, OutputMode mode,
                                                        const std::string& sn, std::string_view label) {
  const auto scanned = manager.aggregate_scan();
  const auto listed = [&](const device::ScannedDevice& d) { return same_serial(d.sn, sn); };
  if (!scanned || std::ranges::none_of(*scanned, listed)) return std::nullopt;
  auto connected = device::connect_device({manager, mode}, {.sn = sn, .address = {}, .handedness = {}}, label);
  if (!connected) return std::nullopt;
  return std::move(*connected);
}

// The firmware version a fresh connection reports, once the device has answered a request on it (a record the
// manager still holds from before is no answer) with the serial number asked for (a device that took over its
// address is no answer either); none when it does not answer in time. Until half the limit has passed, a device
// that is not listed yet or does not answer is tried again.
std::optional<std::string> read_version_fresh(const CommandEnv& env, const std::string& sn, Clock::time_point deadline) {
  const auto limit = std::min(upgrade_settings(env).confirm_limit, remaining(deadline));
  if (limit <= std::chrono::milliseconds::zero()) return std::nullopt;
  device::DeviceManager* manager = &device_manager(env);
  const OutputMode mode = env.output_mode;
  const auto until = Clock::now() + limit / 2;  // the last attempt starts with time left to answer
  auto job = run_within(limit, [manager, sn, label = upgrade_operation_id(), mode,
                                until]() -> std::optional<std::string> {
    for (;;) {
      if (auto connected = connect_when_listed(*manager, mode, sn, label)) {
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
void note_device_state(report::UpgradeRow& row, const std::string& sn, const std::optional<std::string>& before,
                       const std::optional<std::string>& now, bool zh2) {
  const bool kept = now && before && core::versions_equal(*now, *before);
  if (kept) {
    add_note(row, "device kept firmware " + *before);
  } else if (now) {
    add_note(row, "device now reports " + *now);
  } else {
    add_note(row, "device state unknown; check with `zarn upgrade --check --sn " + sn + "` before retrying");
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

// The run's result, or none when the deadline came first (the run is left going).
std::optional<std::expected<sdk::ExecuteResponse, Error>> run_executor(sdk::ExecuteBuilder request,
                                                                       Clock::time_point deadline) {
  auto race = [](sdk::ExecuteBuilder request, Clock::time_point deadline)
      -> asio::awaitable<std::optional<std::expected<sdk::ExecuteResponse, Error>>> {
    Run run = rt::spawn(sdk::execute_into_future(std::move(request)));
    auto won = co_await rt::select_biased(run.on_join(), rt::on_deadline(rt::deadline_after(remaining(deadline))));
    if (won.index() == 1) co_return std::nullopt;
    auto& joined = std::get<0>(won);
    if (!joined) co_return std::unexpected(Error(joined.error().to_string()));
    if (!*joined) co_return std::unexpected(device::sdk_error(joined->error()));
    co_return std::move(**joined);
  };
  if (auto runtime = rt::Runtime::current()) return runtime->block_on(race(std::move(request), deadline));
  return flash_runtime().block_on(race(std::move(request), deadline));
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
  if (const auto percent = sdk::feedback_percent(event)) set_upgrade_percent(bar_, *percent);
  const auto state = sdk::feedback_upgrade_state(event);
  if (!state) return;
  const std::string line = sn_ + ": " + std::string(sdk::upgrade_state_text(*state));
  bar_.set_message(line);
  if (state_lines_ && last_printed_ != state) {
    last_printed_ = state;
    console::write_fd(2, line + "\n");
  }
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
                              Clock::time_point deadline, bool force) {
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
  auto ran = run_executor(std::move(request), deadline);
  own_executor.reset();
  feedback->finish();

  if (!ran) {
    infra::set_exit_without_waiting();
    auto row = close_with(firmware_error_hint(sn, before, upgrade_deadline_error()));
    note_device_state(row, sn, before, std::nullopt, zh2);
    return row;
  }
  if (!*ran) {
    auto row = close_with(firmware_error_hint(sn, before, std::move(ran->error())));
    note_device_state(row, sn, before, read_version_fresh(env, sn, deadline), zh2);
    return row;
  }
  const auto outcome = read_summary((*ran)->summary);
  report::UpgradeRow row{
      .sn = sn,
      .status = "ok",
      .firmware_before = before,
      .firmware_expected = expected,
      .firmware_after = outcome.after,
      .duration_s = outcome.duration_ms
                        ? *outcome.duration_ms / 1000
                        : static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()),
      .note = std::nullopt,
      .error = std::nullopt};
  row = close_with(std::move(row));
  if (!expected) return row;
  // Nothing that failed reads "ok": the device must run the version that was sent.
  auto fail_row = [&](std::string error, const std::optional<std::string>& now) {
    row.status = "failed";
    row.error = std::move(error);
    note_device_state(row, sn, before, now, zh2);
  };
  if (outcome.after) {
    if (!core::versions_equal(*outcome.after, *expected)) {
      fail_row("device reports firmware " + *outcome.after + " after the upgrade, expected " + *expected,
               outcome.after);
    }
    return row;
  }
  const auto now = read_version_fresh(env, sn, deadline);
  if (now && core::versions_equal(*now, *expected)) {
    row.firmware_after = without_leading_v(*now);
    return row;
  }
  fail_row("firmware version after the upgrade could not be confirmed (expected " + *expected + ", device reports " +
               now.value_or("no answer") + ")",
           now);
  return row;
}

}  // namespace zarn::cli::upgrade
