#pragma once
// `zarn devices`: one scan under the spinner "scanning devices..." (hidden in the JSON modes), then the
// device list in the output mode.

#include "commands/command.hpp"
#include "device/manager.hpp"
#include "report/device.hpp"

namespace zarn::cli {

// With sharing, the JSON modes also say how far the process's device sharing reaches.
CommandResult list_devices(OutputMode mode, device::DeviceScanner& scanner,
                           std::optional<report::SharingReport> sharing = std::nullopt);

}  // namespace zarn::cli
