// `zarn logs dump`: a snapshot and the flash log of every ZH2 named or found, one entry per device.
#include <chrono>

#include "commands/logs/files.hpp"
#include "commands/logs/device.hpp"
#include "commands/logs/dump/collect.hpp"
#include "commands/logs/flash.hpp"
#include "commands/logs/interrupt.hpp"
#include "commands/logs/logs.hpp"
#include "console/lines.hpp"
#include "device/select.hpp"
#include "device/session.hpp"
#include "format/format.hpp"
#include "infra/output_path.hpp"
#include "report/emit.hpp"
#include "zarn/client/manager/client_device.hpp"

namespace zarn::cli::logs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotSupported = "dump is not supported for this device";


// One connected device: its snapshot, then its flash log (read even when the snapshot file could not be written).
// A Ctrl+C stops it between the two or amid the flash log's chunks; `undone` then says what it left.
struct DeviceDump {
  report::DumpDevice entry;
  std::optional<std::string> undone;
};
DeviceDump dump_device(const sdk::Device& device, const fs::path& out_dir, std::string_view timestamp,
                       bool whole_bench, const SnapshotOptions& options, const Interrupt& interrupt) {
  const std::string sn = device.client_device()->serial_number();
  auto snapshot = collect_hand2_snapshot(device, options);
  if (!snapshot) {
    // Only a device that has no dump at all is skipped on a whole bench; any other failure stays a failure.
    if (whole_bench && snapshot.error().alternate() == kNotSupported) {
      return {{.sn = sn, .status = "skipped", .device_type = {}, .snapshot_path = {}, .flash_path = {}, .failures = 0,
               .error = {}},
              std::nullopt};
    }
    return {failed_dump_device(sn, snapshot.error().alternate()), std::nullopt};
  }
  DeviceDump out{{.sn = sn, .status = "ok", .device_type = snapshot->device_type, .snapshot_path = {},
                  .flash_path = {}, .failures = snapshot->failures.size(), .error = {}},
                 std::nullopt};
  report::DumpDevice& entry = out.entry;
  if (interrupt.requested()) {
    out.undone = "the snapshot and flash log of " + sn;
    return out;
  }
  std::optional<std::string> snapshot_error, flash_error;
  if (auto written = write_device_snapshot(out_dir, *snapshot, sn, timestamp)) {
    entry.snapshot_path = format::path_text(*written);
  } else {
    console::print_warning(written.error());
    snapshot_error = written.error().alternate();
  }
  auto flash = read_flash_log(device, out_dir, sn, timestamp, {}, interrupt.check());
  if (!flash && interrupt.requested()) {
    out.undone = "the flash log of " + sn;
    return out;
  }
  if (flash) {
    entry.flash_path = format::path_text(*flash);
  } else {
    console::print_warning("flash export failed: " + flash.error().alternate());
    flash_error = flash.error().alternate();
  }
  if (snapshot_error || flash_error) {
    entry.status = "failed";
    entry.error = snapshot_error ? snapshot_error : flash_error;
  }
  return out;
}

// Ctrl+C: what was left undone, the files written so far (whole files: they stay), exit 130.
CommandResult dump_interrupted(std::string_view during, std::vector<std::string> undone,
                               const std::vector<TargetArgs>& targets, std::size_t next,
                               const report::DumpReport& report) {
  for (std::size_t i = next; i < targets.size(); ++i) undone.push_back(device::target_label(targets[i]));
  std::string written;
  for (const auto& d : report.devices) {
    for (const auto* path : {&d.snapshot_path, &d.flash_path}) {
      if (*path) written += (written.empty() ? "written: " : ", ") + **path;
    }
  }
  return Interrupt::stop("logs dump", during, undone, written);
}

}  // namespace

CommandResult run_logs_dump(CommandEnv& env, const DumpArgs& args, const SnapshotOptions& options) {
  const Interrupt interrupt;
  auto out_dir = with_context(infra::resolve_output_directory(args.output), "failed to resolve output directory");
  if (!out_dir) return std::unexpected(std::move(out_dir.error()));
  std::error_code ec;
  fs::create_directories(*out_dir, ec);
  if (ec) return fail("failed to create output directory: " + ec.message());
  const std::string timestamp = format::local_time_text(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), "%Y%m%d-%H%M%S");

  auto& manager = device_manager(env);
  auto targets = resolve_export_devices(manager, args.target, "no device found");
  if (!targets) return std::unexpected(std::move(targets.error()));
  const bool whole_bench = !(args.target.sn || args.target.address || args.target.handedness);

  report::DumpReport report;
  for (std::size_t i = 0; i < targets->size(); ++i) {
    const TargetArgs& target = (*targets)[i];
    const std::string label = device::target_label(target);
    if (interrupt.requested()) return dump_interrupted("connecting to " + label, {}, *targets, i, report);
    // The client label must be a plain name; a target's label may be an address.
    auto connected = device::connect_with_spinner({manager, env.output_mode}, target, "cli");
    if (!connected) {
      report.devices.push_back(failed_dump_device(label, connected.error().alternate()));
      continue;
    }
    const sdk::Device* sdk = (*connected)->sdk();
    DeviceDump dumped = sdk ? dump_device(*sdk, *out_dir, timestamp, whole_bench, options, interrupt)
                            : DeviceDump{failed_dump_device(label, "the connected device has no SDK handle"), {}};
    // Closed before anything else, so that the device takes the next session at once.
    device::close_device_session(manager, std::move(*connected));
    report.devices.push_back(std::move(dumped.entry));
    if (dumped.undone) return dump_interrupted("dumping " + label, {*dumped.undone}, *targets, i + 1, report);
  }
  if (auto emitted = report::emit(env.output_mode, report); !emitted) return std::unexpected(emitted.error());
  return ExitCode{report::dump_report_has_failures(report.devices) ? std::uint8_t{1} : std::uint8_t{0}};
}

}  // namespace zarn::cli::logs
