// The checkup's flow: host checks, then discovery (unless a target was given), then every device in turn. A
// device that fails never stops the checkup: its group carries one failed "connect & diagnose" check instead.
#include "commands/doctor/default_item.hpp"

#include <arpa/inet.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "console/spinner.hpp"
#include "device/device_type.hpp"
#include "device/select.hpp"
#include "device/session.hpp"
#include "telemetry/flow_events.hpp"
#include "zarn/doctor/collector/network.hpp"
#include "zarn/doctor/diagnosis/device/generic/discovery.hpp"

namespace zarn::cli::doctor {
namespace {

using zarn::doctor::CheckLayer;
using zarn::doctor::CheckStatus;
using zarn::doctor::DiagnosisCheck;

constexpr std::string_view kHintMarker = "\n\xF0\x9F\x92\xA1 ";  // a line break, "💡" and a blank

// With no `stop` callback the answer is false, so the checkup then runs to its end.
bool stop_asked(const DefaultItemOptions& options) { return options.stop && options.stop(); }

// The host checks on a thread of their own, watched for a stop: they only read (their probes are bounded by the
// software budget), so at a stop they are left to end on their own and nothing is returned.
std::optional<std::vector<DiagnosisCheck>> host_checks_unless_stopped(const DefaultItemOptions& options) {
  // Without a `stop` callback there is nothing to watch for, so the checks run on the caller's
  // thread.
  if (!options.stop) return collect_host_checks(options.software_budget);
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::vector<DiagnosisCheck>> checks;
  };
  // Shared with the detached thread, not owned by this call: at a stop this function returns
  // first, and the thread must still find the mutex and the result slot alive when it finishes.
  auto slot = std::make_shared<Slot>();
  try {
    // The budget is captured by value and `options` is not captured, because the thread may
    // outlive the caller's options.
    std::thread([slot, budget = options.software_budget] {
      std::vector<DiagnosisCheck> checks;
      try {
        checks = collect_host_checks(budget);
      } catch (...) {  // reported as no host checks rather than ending the process
      }
      const std::lock_guard lock(slot->mutex);
      slot->checks = std::move(checks);
      slot->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {  // no thread to be had
    // Here the checks run on the caller's thread, so a stop is noticed only after they have
    // finished.
    return collect_host_checks(options.software_budget);
  }
  std::unique_lock lock(slot->mutex);
  // The callback has no means of waking the condition variable, so the wait ends at least every 50
  // ms to ask it again. Looping on `checks` also covers spurious wakeups. Results that are already
  // there win over a stop; the caller asks once more afterwards.
  while (!slot->checks) {
    if (options.stop()) return std::nullopt;
    slot->done.wait_for(lock, std::chrono::milliseconds(50));
  }
  return std::move(slot->checks);
}

// The IP of an "ip:port" or "[ip]:port" address; none when it is not one.
std::optional<std::string> socket_ip(std::string_view address) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[fe80::1]:5000" is cut to "[fe80::1]" and then loses its brackets, giving "fe80::1".
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are dropped:
  // the parse only proves that the text is a numeric address, so a host name before the port gives
  // none.
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) return host;
  return std::nullopt;
}

std::vector<zarn::doctor::ScannedDevice> library_devices(const std::vector<device::DiscoveredDevice>& rows) {
  std::vector<zarn::doctor::ScannedDevice> out;
  for (const auto& row : rows) {
    out.push_back({.sn = row.sn, .transport = row.transport, .ip = socket_ip(row.address)});
  }
  return out;
}

// Interfaces without an address are left out of what the discovery check is given.
std::vector<zarn::doctor::NetFact> interfaces_with_addresses() {
  std::vector<zarn::doctor::NetFact> out;
  for (auto& nic : zarn::doctor::collect_network_interfaces()) {
    if (!nic.addresses.empty()) out.push_back(std::move(nic));
  }
  return out;
}

// The devices the scan found, with the "Generic" group; an error only when the direct re-scan fails too.
std::expected<std::vector<device::DiscoveredDevice>, Error> discover(const CommandEnv& env, DefaultItemResult& result) {
  // A failed first scan still leaves its failed check in "Generic", even when the direct re-scan
  // then finds devices, so the report shows the failure and the devices are diagnosed all the
  // same.
  auto& manager = device_manager(env);
  auto spinner = console::new_spinner(is_machine(env.output_mode), "scanning devices...");
  auto rows = device::scan_devices(manager);
  if (!rows) {
    spinner.finish_and_clear();
    result.sections.push_back(
        {.checks = {zarn::doctor::new_check("device_discovery", "Device discovery", CheckLayer::device,
                                            CheckStatus::fail, "device scan failed: " + rows.error().alternate())},
         .label = "Generic",
         .sn = std::nullopt});
    auto direct = manager.aggregate_scan();
    if (!direct) return std::unexpected(device::sdk_error(direct.error()));
    std::vector<device::DiscoveredDevice> found;
    for (const auto& scanned : *direct) found.push_back(device::to_row(scanned));
    return found;
  }
  spinner.finish_and_clear();
  // The discovery check is given an expected; on this path it always holds a value, as a failed
  // scan has returned above.
  const std::expected<std::vector<zarn::doctor::ScannedDevice>, std::string> scan = library_devices(*rows);
  result.sections.push_back({.checks = {zarn::doctor::check_device_discovery(interfaces_with_addresses(), scan)},
                             .label = "Generic",
                             .sn = std::nullopt});
  return std::move(*rows);
}

// The casts carry the numeric values over, so the telemetry enums must keep the same values as the
// library's `CheckLayer` and `CheckStatus`. A change to either pair has to be made in both.
telemetry::DoctorCheckResult usage_of(const DiagnosisCheck& check) {
  return {.check_id = check.id,
          .layer = static_cast<telemetry::CheckLayer>(check.layer),
          .result = static_cast<telemetry::CheckResult>(check.status)};
}

// What outlives the session: the serial number and type code are copied out of the connected
// device, since the session is closed before this is returned.
struct Diagnosed {
  std::string sn;
  std::uint16_t type_code = 0;
  std::vector<DiagnosisCheck> checks;
};

// Connects, runs the recipe of the device's type and closes the session on each path after a
// successful connection. An error means that it could not connect or had no SDK handle; findings
// of the recipe, failed ones included, come back as checks.
std::expected<Diagnosed, Error> diagnose_device(const CommandEnv& env, const TargetArgs& target,
                                                const DefaultItemOptions& options) {
  auto& manager = device_manager(env);
  auto connected = device::connect_with_spinner({manager, env.output_mode}, target, "doctor");
  if (!connected) return std::unexpected(std::move(connected.error()));
  Diagnosed out{.sn = (*connected)->serial_number(), .type_code = (*connected)->device_type_code(), .checks = {}};
  auto spinner = console::new_spinner_string(is_machine(env.output_mode), out.sn + ": collecting data...");
  // Default-constructed, this holds success; only the missing SDK handle turns it into an error.
  // It is kept rather than returned at once so that the spinner and the session are finished
  // first.
  std::expected<void, Error> ran;
  const sdk::Device* sdk = (*connected)->sdk();
  if (stop_asked(options)) {
    // Stopped while connecting: straight to the close.
  } else if (device::device_type_is_glove(out.type_code) && sdk != nullptr) {
    out.checks = run_glove_recipe(*sdk, options);
  } else if (device::device_type_is_glove(out.type_code)) {
    ran = fail("the connected device has no SDK handle");
  } else {
    // A device type without a recipe is no error: it gets one skipped check whose summary begins
    // "not attempted: ".
    auto none = doctor_no_recipe_result(out.sn, out.type_code, CheckStatus::skip);
    for (auto& check : none.checks) check.summary = "not attempted: " + check.summary;
    out.checks = std::move(none.checks);
  }
  spinner.finish_and_clear();
  // Usage events go out only for a recipe that ended by itself with checks to show; after a stop
  // nothing is sent, as the result is partial.
  if (ran && options.telemetry && !out.checks.empty() && !stop_asked(options)) {
    std::vector<telemetry::DoctorCheckResult> usage;
    for (const auto& check : out.checks) usage.push_back(usage_of(check));
    telemetry::track_doctor_checks(usage, out.sn);
  }
  // This must come before both returns below, and after the last use of `sdk`, which belongs to
  // the connected device.
  device::close_device_session(manager, std::move(*connected));
  if (!ran) return std::unexpected(std::move(ran.error()));
  return out;
}

// Turns an error into a section with one failed check, its hint becoming the check's `fix`. The
// label stays empty because the device type is not known when connecting failed; `sn` may be empty
// too when the target was named by address or hand.
DeviceSection failed_section(std::optional<std::string> sn, const Error& error) {
  auto [message, hint] = split_error_hint(error.alternate());
  DiagnosisCheck check = zarn::doctor::new_check("", "connect & diagnose", CheckLayer::device, CheckStatus::fail,
                                                 std::move(message));
  check.fix = std::move(hint);
  return {.checks = {std::move(check)}, .label = std::nullopt, .sn = std::move(sn)};
}

}  // namespace

bool is_target_given(const TargetArgs& t) { return t.sn || t.address || t.handedness; }

std::pair<std::string, std::optional<std::string>> split_error_hint(std::string_view text) {
  if (text.empty()) return {"unknown error", std::nullopt};
  // The first marker splits the text and is itself dropped: "no reply\n💡 replug it" gives "no
  // reply" and "replug it". Later markers stay inside the hint.
  const auto at = text.find(kHintMarker);
  if (at == std::string_view::npos) return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + kHintMarker.size()))};
}

// Returns an error only when discovery fails twice. A device's own error becomes a section, and a
// stop gives a normal result with `stopped_during` set, so callers must look at that field before
// treating the result as complete.
std::expected<DefaultItemResult, Error> run_default_item(const CommandEnv& env, const TargetArgs& target,
                                                         const DefaultItemOptions& options) {
  DefaultItemResult result;
  const bool discovery = !is_target_given(target);
  // At a stop: the step under way, and it with every later step as what is left undone.
  const auto stopped = [&](std::string during, std::vector<std::string> undone) {
    result.stopped_during = std::move(during);
    result.left_undone = std::move(undone);
    // Moves `result` out, so each call must be followed by a return; nothing may be added to
    // `result` afterwards.
    return std::move(result);
  };
  // The steps in running order, with the host checks first; the stop after the host checks relies
  // on that order when it erases the first entry.
  const auto host_steps_undone = [&] {
    std::vector<std::string> undone{"the host checks"};
    if (discovery) undone.emplace_back("the device discovery");
    undone.emplace_back("the device checks");
    return undone;
  };
  {
    // The block ends this spinner's life before discovery or a connection shows its own.
    auto spinner = console::new_spinner(is_machine(env.output_mode), "collecting host facts...");
    auto host = host_checks_unless_stopped(options);
    if (!host) return stopped("collecting the host facts", host_steps_undone());
    result.host_checks = std::move(*host);
  }
  if (stop_asked(options)) {
    auto undone = host_steps_undone();
    // The host checks are done by now, so without a given target "the device discovery" and "the
    // device checks" remain.
    undone.erase(undone.begin());
    return stopped("starting the device checks", std::move(undone));
  }

  std::vector<TargetArgs> targets;
  if (!discovery) {
    // A given target is passed on whole and discovery is skipped, so `devices_found` stays 0 and
    // there is no "Generic" section.
    targets.push_back(target);
  } else {
    auto found = discover(env, result);
    if (!found) return std::unexpected(std::move(found.error()));
    result.devices_found = found->size();
    for (const auto& row : *found) targets.push_back(TargetArgs{.sn = row.sn, .address = {}, .handedness = {}});
  }

  // Labels the targets from index `from` on. With three targets and a stop at index 1, the second
  // and third are listed: the one under way counts as undone.
  const auto devices_undone = [&](std::size_t from) {
    std::vector<std::string> undone;
    for (std::size_t i = from; i < targets.size(); ++i) undone.push_back("the checks of " + device::target_label(targets[i]));
    return undone;
  };
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const TargetArgs& one = targets[i];
    if (stop_asked(options)) return stopped("starting the checks of " + device::target_label(one), devices_undone(i));
    // One device at a time: its session is closed before the next one is opened.
    auto diagnosed = diagnose_device(env, one, options);
    // The device's session is closed by now, whether or not its checks ran to their end.
    if (stop_asked(options)) return stopped("diagnosing " + device::target_label(one), devices_undone(i));
    if (!diagnosed) {
      result.sections.push_back(failed_section(one.sn, diagnosed.error()));
      continue;
    }
    // A type code without an entry gives a section without a label.
    const auto* type = device::device_type_entry(diagnosed->type_code);
    result.sections.push_back({.checks = std::move(diagnosed->checks),
                               .label = type ? std::optional<std::string>(type->name) : std::nullopt,
                               .sn = diagnosed->sn});
    // This is also set for a device whose type has no recipe, since its skipped check is a result
    // and not an error.
    result.any_diagnosed = true;
  }
  return result;
}

}  // namespace zarn::cli::doctor
