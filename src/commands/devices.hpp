#pragma once
// `zarn devices`: one scan under the spinner "scanning devices..." (hidden in the JSON modes), then the
// device list in the output mode.

#include <functional>

#include "commands/command.hpp"
#include "device/manager.hpp"
#include "report/device.hpp"

namespace zarn::cli {

// With sharing, the JSON modes also say how far the process's device sharing reaches: asked after the scan,
// so that it names what the scan's session bound.
CommandResult list_devices(OutputMode mode, device::DeviceScanner& scanner,
                           std::function<std::optional<report::SharingReport>()> sharing = {});

}  // namespace zarn::cli
