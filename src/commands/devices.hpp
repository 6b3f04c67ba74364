#pragma once
// `zarn devices`: one scan under the spinner "scanning devices..." (hidden in the JSON modes), then the
// device list in the output mode.

#include "commands/command.hpp"
#include "device/manager.hpp"

namespace zarn::cli {

CommandResult list_devices(OutputMode mode, device::DeviceScanner& scanner);

}  // namespace zarn::cli
