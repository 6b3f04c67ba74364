#pragma once
// The run of an operation that has no registry row: the device's action resource of that name, triggered by
// writing true to it.

#include <string>

#include "zarn/sdk/execute/executor.hpp"

namespace zarn::sdk::detail {

// PathNotFound (the operation) when no listed resource has that name with one leading '/' left out, AccessDenied
// (the operation, "ACTION") when it lacks execute access, else the SET's outcome: Acknowledged, or the client's
// error ("Unexpected response type: expected 0x23, got 0x21", "Server error: 5", ...).
ExecuteRun run_device_action(Device device, std::string operation);

}  // namespace zarn::sdk::detail
