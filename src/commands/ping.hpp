#pragma once
// `zarn ping`: connect to the target (or to every device a scan finds), read its identity, disconnect, and
// report one row per device. Any failed row makes the exit code 1.

#include "commands/command.hpp"
#include "device/session.hpp"
#include "report/device.hpp"

namespace zarn::cli {

// Connects under "cli" with the connecting spinner, reads the row from the connected device, disconnects. A
// failure is a failed row named by the target's label.
report::PingRow ping_probe_device(const device::DeviceContext& ctx, const TargetArgs& target);

}  // namespace zarn::cli
