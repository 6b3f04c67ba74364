// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/sdk/execute/upgrade_reconnect.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "execute/upgrade_log.hpp"
#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/client/discovery/records.hpp"
#include "zarn/sdk/manager/target.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"

namespace zarn::sdk {
namespace {

using namespace std::chrono_literals;
constexpr auto kRetryPause = 500ms;
constexpr auto kRebootPause = 2s;
constexpr auto kStaleEntryWait = 1s;

// The ordinary connect's options with a 30 s time-out: 7500 ms times the three retries and the first try.
SdkConnectOptions reconnect_options(bool handle_flag) {
  SdkConnectOptions o;
  o.timing_base_ms = 7500;
  o.timing_retries = 3;
  o.share_via_zenoh = handle_flag;
  return o;
}

std::shared_ptr<client::ClientDevice> connected_under(SdkManager& manager, const std::string& name) {
  for (auto& [alias, device] : manager.client().connected_aliases()) {
    if (alias == name) return device;
  }
  return nullptr;
}
bool holds_name(SdkManager& manager, const std::string& name) { return connected_under(manager, name) != nullptr; }

// A hand whose firmware crossed 2.7 answers on the other road now (Zenoh on port 7447 below 2.7, the plain protocol
// from it on): the connection of the old road will not hear from it again, so it goes at once rather than once its
// requests have timed out, and the name is free for the new road.
void drop_other_road(SdkManager& manager, const std::string& name, bool zenoh_now, std::string_view where) {
  // The client's entry: a native one outlives the manager's, which the reboot wait dropped already.
  const auto stale = connected_under(manager, name);
  if (!stale) return;
  const bool was_zenoh = client::zenoh_backend_of(stale->backend()) != nullptr;
  if (was_zenoh == zenoh_now) return;
  rt::log::info(detail::kUpgradeBaseTarget, "Reconnecting {} on the other road ({} at {}); closing the old connection",
                name, zenoh_now ? "Zenoh" : "UDP", where);
  // The name is free as soon as the entry is taken; the close's goodbye to a device that no longer hears that road
  // waits out its request time on its own.
  client::DeviceManager* client = &manager.client();
  (void)rt::spawn_blocking(client::shared_native_runtime(),
                           [client, name] { (void)client->disconnect(name, client::DisconnectReason::UserInitiated); });
  const auto until = std::chrono::steady_clock::now() + kStaleEntryWait;
  while (std::chrono::steady_clock::now() < until && holds_name(manager, name)) std::this_thread::sleep_for(10ms);
}

// A device still booting does not answer its address: each try there is short, and the scan follows it.
std::optional<Device> connect_at_address(SdkManager& manager, const std::string& address, const std::string& sn,
                                         const std::string& name, bool handle_flag) {
  SdkConnectOptions o = reconnect_options(handle_flag);
  o.timing_base_ms = 1000;
  o.timing_retries = 1;
  drop_other_road(manager, name, client::address_port(address) == kZenohPort, address);
  auto device = manager.connect_target(ConnectTarget::by_address(address), name, o);
  if (!device) {
    rt::log::debug(detail::kUpgradeBaseTarget, "No answer at {} yet: {}", address, device.error().to_string());
    return std::nullopt;
  }
  if (device->name() == sn) return std::move(*device);
  // Another device answers there now: it is not the one being upgraded.
  rt::log::warn(detail::kUpgradeBaseTarget, "Device at {} reports serial number {}, expected {}", address,
                device->name(), sn);
  (void)manager.disconnect(name);
  return std::nullopt;
}

std::optional<Device> scan_and_connect(SdkManager& manager, const std::string& sn, const std::string& name,
                                       bool handle_flag, const std::optional<std::string>& address) {
  if (address) {
    if (auto device = connect_at_address(manager, *address, sn, name, handle_flag)) return device;
  }
  auto found = manager.aggregate_scan();
  if (!found) return std::nullopt;
  const auto record = std::ranges::find_if(*found, [&](const client::DiscoveryRecord& r) { return r.sn == sn; });
  if (record == found->end()) return std::nullopt;
  drop_other_road(manager, name, record->transport == client::TransportKind::Zenoh, record->address);
  auto device = manager.connect_target(ConnectTarget::by_sn(sn), name, reconnect_options(handle_flag));
  if (!device) {
    rt::log::warn(detail::kUpgradeBaseTarget, "Failed to reconnect: {}, retrying...", device.error().to_string());
    return std::nullopt;
  }
  return std::move(*device);
}

// Attempts every kRetryPause until one finds the device or the limit has passed since `began`.
asio::awaitable<std::expected<Device, SdkError>> reconnect_within(UpgradeContext& context,
                                                                  std::chrono::steady_clock::time_point began) {
  const auto limit = std::chrono::milliseconds(context.settings.reboot_reconnect_timeout_ms);
  while (std::chrono::steady_clock::now() - began < limit) {
    if (auto device = co_await reconnect_attempt(context, context.serial_number, context.device_name,
                                                 context.handle_flag)) {
      co_return std::move(*device);
    }
    co_await rt::sleep(kRetryPause);
  }
  co_return std::unexpected(SdkError::connection_timeout());
}

}  // namespace

asio::awaitable<void> remove_stale_connection(const UpgradeContext& context, std::string device_name) {
  auto* manager = &context.sdk_manager();
  // Named, not a temporary of the co_await: GCC 12 may destroy such a temporary's captures twice.
  auto remove = [manager, name = std::move(device_name)] { manager->drop_connection_entry(name); };
  (void)co_await on_blocking_pool(std::move(remove));
}

asio::awaitable<std::optional<Device>> reconnect_attempt(const UpgradeContext& context, std::string serial_number,
                                                         std::string device_name, bool handle_flag) {
  return reconnect_attempt(context.sdk_manager(), std::move(serial_number), std::move(device_name),
                           context.handle_flag && handle_flag, context.address);
}

asio::awaitable<std::optional<Device>> reconnect_attempt(SdkManager& manager, std::string serial_number,
                                                         std::string device_name, bool handle_flag,
                                                         std::optional<std::string> address) {
  auto connect = [manager = &manager, sn = std::move(serial_number), name = std::move(device_name),
                  flag = handle_flag, address = std::move(address)] {
    return scan_and_connect(*manager, sn, name, flag, address);
  };
  auto joined = co_await on_blocking_pool(std::move(connect));
  if (!joined) {
    rt::log::warn(detail::kUpgradeBaseTarget, "reconnect blocking task join error: {}", joined.error().to_string());
    co_return std::nullopt;
  }
  co_return std::move(*joined);
}

asio::awaitable<std::optional<Device>> reconnect_once(UpgradeContext& context) {
  auto device = co_await reconnect_attempt(context, context.serial_number, context.device_name, context.handle_flag);
  if (device) {
    rt::log::info(detail::kUpgradeJointTarget, "Reconnected to {} (AfterReboot)", context.device_name);
    context.device = *device;
  }
  co_return device;
}

asio::awaitable<std::expected<void, SdkError>> wait_device_reboot(UpgradeContext& context) {
  rt::log::info(detail::kUpgradeBaseTarget, "Waiting for device {} to reboot...", context.device_name);
  report_progress(context, UpgradeState::WaitingForReboot, 85, "Waiting for device reboot...");
  context.device.reset();
  rt::log::info(detail::kUpgradeBaseTarget, "Removing stale connection entry for '{}'", context.device_name);
  co_await remove_stale_connection(context, context.device_name);
  rt::log::info(detail::kUpgradeBaseTarget, "Waiting 2s for device to reboot...");
  co_await rt::sleep(kRebootPause);
  report_progress(context, UpgradeState::WaitingForReboot, 90, "Scanning devices...");
  rt::log::info(detail::kUpgradeBaseTarget, "Scanning for device to come back online...");
  auto device = co_await reconnect_within(context, std::chrono::steady_clock::now());
  if (!device) co_return std::unexpected(std::move(device.error()));
  rt::log::info(detail::kUpgradeBaseTarget, "Reconnected to device {} after reboot", context.device_name);
  context.device = std::move(*device);
  report_progress(context, UpgradeState::WaitingForReboot, 95, "Reconnected, verifying...");
  co_return std::expected<void, SdkError>{};
}

asio::awaitable<std::expected<void, SdkError>> refresh_connection(UpgradeContext& context) {
  if (!context.device) co_return std::unexpected(SdkError::disconnected());
  if (context.device->shared() == context.handle_flag) co_return std::expected<void, SdkError>{};
  context.device.reset();
  co_await remove_stale_connection(context, context.device_name);
  co_await rt::sleep(kRetryPause);
  auto device = co_await reconnect_within(context, std::chrono::steady_clock::now());
  if (!device) co_return std::unexpected(std::move(device.error()));
  context.device = std::move(*device);
  co_return std::expected<void, SdkError>{};
}

}  // namespace zarn::sdk
