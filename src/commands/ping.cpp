#include "commands/ping.hpp"

#include <unistd.h>

#include <algorithm>

#include "console/terminal.hpp"
#include "device/device_type.hpp"
#include "device/select.hpp"
#include "report/emit.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::cli {
namespace {

constexpr std::string_view kLabel = "cli";

bool has_target(const TargetArgs& t) { return t.sn || t.address || t.handedness; }

report::PingRow failed_row(const TargetArgs& target, std::string error) {
  return report::PingRow{.sn = device::target_label(target), .status = "failed", .error = std::move(error)};
}

// The port the device is reached on: its data port, or the Zenoh port of a hand reached at its own endpoint.
std::optional<std::uint16_t> endpoint_port(const client::ClientDevice& record, const client::DeviceInfo& info) {
  if (info.data_port != 0) return info.data_port;
  if (record.zenoh_default_port()) return client::zenoh::kZenohDefaultPort;
  return std::nullopt;
}

// The row of a connected device, or the reason it has none.
std::expected<report::PingRow, std::string> identity_row(const device::ConnectedDevice& dev) {
  const sdk::Device* sdk = dev.sdk();
  const auto& info = sdk != nullptr ? sdk->client_device()->device_info() : std::nullopt;
  if (!info) return std::unexpected(std::string("connected but device info unavailable"));
  const auto& record = *sdk->client_device();
  return report::PingRow{.sn = record.serial_number(),
                         .status = "ok",
                         .firmware_version = info->firmware_version,
                         .device_type = std::string(device::device_type_name(dev.device_type_code())),
                         .transport = std::string(device::transport_name(record.endpoint().transport)),
                         .device_ip = info->ip,
                         .data_port = endpoint_port(record, *info),
                         .error = std::nullopt};
}

// Every device of one scan as a target of its own: by serial number, else by address.
std::expected<std::vector<TargetArgs>, Error> scanned_targets(const device::DeviceContext& ctx) {
  auto rows = device::scan_devices(ctx.manager);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(Error("no device found"));
  std::vector<TargetArgs> out;
  for (const auto& r : *rows) {
    out.push_back(r.sn.empty() ? TargetArgs{.sn = {}, .address = r.address, .handedness = {}}
                               : TargetArgs{.sn = r.sn, .address = {}, .handedness = {}});
  }
  return out;
}

}  // namespace

report::PingRow ping_probe_device(const device::DeviceContext& ctx, const TargetArgs& target) {
  auto dev = device::connect_with_spinner(ctx, target, kLabel);
  if (!dev) return failed_row(target, dev.error().alternate());
  auto row = identity_row(**dev);
  device::close_device_session(ctx.manager, std::move(*dev));
  if (!row) return failed_row(target, std::move(row.error()));
  return std::move(*row);
}

CommandResult run_ping(CommandEnv& env, const PingArgs& args) {
  const device::DeviceContext ctx{device_manager(env), env.output_mode};
  std::vector<TargetArgs> targets;
  if (has_target(args.target)) {
    targets.push_back(args.target);
  } else {
    if (env.output_mode == OutputMode::Human && console::is_terminal(console::Stream::Stderr)) {
      console::write_fd(STDERR_FILENO, "scanning devices...\n");
    }
    auto scanned = scanned_targets(ctx);
    if (!scanned) return std::unexpected(scanned.error());
    targets = std::move(*scanned);
  }
  report::PingReport report;
  for (const auto& t : targets) report.devices.push_back(ping_probe_device(ctx, t));
  if (auto emitted = report::emit(env.output_mode, report); !emitted) return std::unexpected(emitted.error());
  const bool any_failed = std::any_of(report.devices.begin(), report.devices.end(),
                                      [](const report::PingRow& r) { return r.error.has_value(); });
  return ExitCode{any_failed ? std::uint8_t{1} : std::uint8_t{0}};
}

}  // namespace zarn::cli
