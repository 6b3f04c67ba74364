// `zarn logs dump`: a snapshot and the flash log of every ZH2 named or found, one entry per device.
#include <chrono>

#include "commands/logs/files.hpp"
#include "commands/logs/device.hpp"
#include "commands/logs/dump/collect.hpp"
#include "commands/logs/flash.hpp"
#include "commands/logs/logs.hpp"
#include "console/lines.hpp"
#include "device/select.hpp"
#include "device/session.hpp"
#include "format/format.hpp"
#include "infra/output_path.hpp"
#include "report/emit.hpp"

namespace zarn::cli::logs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotSupported = "dump is not supported for this device";


// One connected device: its snapshot, then its flash log (read even when the snapshot file could not be written).
report::DumpDevice dump_device(const sdk::Device& device, const fs::path& out_dir, std::string_view timestamp,
                               bool whole_bench, const SnapshotOptions& options) {
  const std::string sn = device.client_device()->serial_number();
  auto snapshot = collect_hand2_snapshot(device, options);
  if (!snapshot) {
    // Only a device that has no dump at all is skipped on a whole bench; any other failure stays a failure.
    if (whole_bench && snapshot.error().alternate() == kNotSupported) {
      return {.sn = sn, .status = "skipped", .device_type = {}, .snapshot_path = {}, .flash_path = {}, .failures = 0,
              .error = {}};
    }
    return failed_dump_device(sn, snapshot.error().alternate());
  }
  report::DumpDevice entry{.sn = sn, .status = "ok", .device_type = snapshot->device_type, .snapshot_path = {},
                           .flash_path = {}, .failures = snapshot->failures.size(), .error = {}};
  std::optional<std::string> snapshot_error, flash_error;
  if (auto written = write_device_snapshot(out_dir, *snapshot, sn, timestamp)) {
    entry.snapshot_path = format::path_text(*written);
  } else {
    console::print_warning(written.error());
    snapshot_error = written.error().alternate();
  }
  if (auto flash = read_flash_log(device, out_dir, sn, timestamp)) {
    entry.flash_path = format::path_text(*flash);
  } else {
    console::print_warning("flash export failed: " + flash.error().alternate());
    flash_error = flash.error().alternate();
  }
  if (snapshot_error || flash_error) {
    entry.status = "failed";
    entry.error = snapshot_error ? snapshot_error : flash_error;
  }
  return entry;
}

}  // namespace

CommandResult run_logs_dump(CommandEnv& env, const DumpArgs& args, const SnapshotOptions& options) {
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
  for (const TargetArgs& target : *targets) {
    const std::string label = device::target_label(target);
    // The client label must be a plain name; a target's label may be an address.
    auto connected = device::connect_with_spinner({manager, env.output_mode}, target, "cli");
    if (!connected) {
      report.devices.push_back(failed_dump_device(label, connected.error().alternate()));
      continue;
    }
    const sdk::Device* sdk = (*connected)->sdk();
    report.devices.push_back(sdk ? dump_device(*sdk, *out_dir, timestamp, whole_bench, options)
                                 : failed_dump_device(label, "the connected device has no SDK handle"));
    device::close_device_session(manager, std::move(*connected));
  }
  if (auto emitted = report::emit(env.output_mode, report); !emitted) return std::unexpected(emitted.error());
  return ExitCode{report::dump_report_has_failures(report.devices) ? std::uint8_t{1} : std::uint8_t{0}};
}

}  // namespace zarn::cli::logs
