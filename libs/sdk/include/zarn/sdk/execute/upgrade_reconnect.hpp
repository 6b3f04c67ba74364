#pragma once
// Finding the device of an upgrade context again through its SDK manager: after a reboot (the context's serial
// number scanned for until reboot_reconnect_timeout_ms, and asked for at its address when it was reached by one), after an upgrade that needed none but left a handle of
// the wrong kind, and the removal of the manager's stale entry for the device name.
//
//   if (auto back = co_await wait_device_reboot(ctx); !back) co_return std::unexpected(back.error());

#include <expected>
#include <optional>
#include <string>

#include "zarn/runtime/asio.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/execute/upgrade_context.hpp"

namespace zarn::sdk {

// Drops the manager's connection entry for the name, whatever connection holds it.
asio::awaitable<void> remove_stale_connection(const UpgradeContext& context, std::string device_name);
// With the context's address, a short connect there first (kept only when the device there has the serial
// number); then one scan, then a connect by serial number under the name (30 s time-out, the handle flag as
// asked); none when the scan or the connect fails or the device is not among those found.
asio::awaitable<std::optional<Device>> reconnect_attempt(const UpgradeContext& context, std::string serial_number,
                                                         std::string device_name, bool handle_flag);
// The same holding nothing of the context, for an attempt that may outlive it; `handle_flag` as it is to be used.
asio::awaitable<std::optional<Device>> reconnect_attempt(SdkManager& manager, std::string serial_number,
                                                         std::string device_name, bool handle_flag,
                                                         std::optional<std::string> address = std::nullopt);
// One attempt with the context's flag; a device found goes into the context.
asio::awaitable<std::optional<Device>> reconnect_once(UpgradeContext& context);
// Drops the handle and the stale entry, pauses 2 s, then reconnects: ConnectionTimeout when the device is not back
// within reboot_reconnect_timeout_ms.
asio::awaitable<std::expected<void, SdkError>> wait_device_reboot(UpgradeContext& context);
// Reconnects only when the handle's flag differs from the context's; Disconnected without a handle.
asio::awaitable<std::expected<void, SdkError>> refresh_connection(UpgradeContext& context);

}  // namespace zarn::sdk
