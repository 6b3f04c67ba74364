#pragma once
// A command's device session: connect to the device its target names (or the only one found), check that the
// attached device is the one asked for, and at the end disconnect it and release the SDK's handle.
//
//   device::DeviceContext ctx{manager, env.output_mode};
//   auto dev = device::connect_with_spinner(ctx, args.target, "cli");
//   if (!dev) return std::unexpected(dev.error());
//   ... the command's work ...
//   device::close_device_session(manager, std::move(*dev));   // also after a failed work step

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "console/output_mode.hpp"
#include "console/spinner.hpp"
#include "device/manager.hpp"
#include "error/error.hpp"
#include "grammar/cli.hpp"

namespace zarn::cli::device {

struct DeviceContext {
  DeviceManager& manager;
  OutputMode mode = OutputMode::Human;
};

// Set (to any value, also empty) it makes every connect fail at once, before any scan.
inline constexpr const char* kDisableDeviceIoVar = "ZARN_CLI_TEST_DISABLE_DEVICE_IO";

// "left"/"l" and "right"/"r" in any ASCII case; "invalid handedness: '{}' (expected left/right)" otherwise.
std::expected<sdk::Handedness, Error> parse_handedness(std::string_view text);

// By sn, else address, else handedness; none: the only device a scan finds. A connect by serial number
// (given or found) checks the attached device's serial number and refuses another device.
std::expected<DeviceHandle, Error> connect_device_target(const DeviceContext& ctx, const TargetArgs& target,
                                                         std::string_view label, bool exclusive);
// Shared access, no spinner.
std::expected<DeviceHandle, Error> connect_device(const DeviceContext& ctx, const TargetArgs& target,
                                                  std::string_view label);
// Shared access under the spinner "connecting (<target>)...", hidden in the JSON modes.
std::expected<DeviceHandle, Error> connect_with_spinner(const DeviceContext& ctx, const TargetArgs& target,
                                                        std::string_view label);
// The spinner "connecting (<target>)..." for a caller that connects on a thread of its own; hidden in the JSON modes.
console::Spinner connecting_spinner(OutputMode mode, const TargetArgs& target);
// Exclusive access under the spinner "connecting exclusively (<target>)...".
std::expected<DeviceHandle, Error> connect_exclusive_with_spinner(const DeviceContext& ctx, const TargetArgs& target,
                                                                  std::string_view label);

// Attaches to one endpoint of a running teleoperation session that another process shares; the attached
// device must have the serial number and the type code asked for.
std::expected<DeviceHandle, Error> attach_teleop_endpoint(DeviceManager& manager, std::string_view sn,
                                                          std::string_view label, std::uint8_t expected_type);

// Disconnects and releases the handle; failures are warnings ("disconnect failed: {}", "device cleanup failed: {}").
void close_device_session(DeviceManager& manager, DeviceHandle device);
// The same for a connection known by its client label ("disconnect failed for {label}: {}"); with its handle,
// that is released too ("device cleanup failed for {label}: {}").
void close_device_session_by_label(DeviceManager& manager, std::string_view label);
void close_device_session_by_label(DeviceManager& manager, std::string_view label, DeviceHandle device);

}  // namespace zarn::cli::device
