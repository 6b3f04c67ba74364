#pragma once
// The erase that starts an upgrade: Prepare sent to "upgrade_control", then the device's status stream and the SDK
// manager's device events watched at once until the device is Ready, reconnecting when the erase drops the session.
// The whole phase, reconnects included, is bounded by erase_reconnect_timeout_ms.
//
//   if (auto erased = co_await erase_phase(ctx, image.size()); !erased) co_return std::unexpected(erased.error());

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/execute/upgrade_context.hpp"

namespace zarn::sdk {

asio::awaitable<std::expected<void, SdkError>> erase_phase(UpgradeContext& context, std::uint32_t total_size);

// In the background: waits for a reconnect attempt given up on and drops the connection it made, unless the name
// now maps to a newer one.
void cleanup_timed_out_reconnect(const UpgradeContext& context, std::string device_name,
                                 rt::JoinHandle<std::optional<Device>> attempt);

}  // namespace zarn::sdk
