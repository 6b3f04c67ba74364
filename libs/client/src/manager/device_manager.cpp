#include "zarn/client/manager/device_manager.hpp"

#include <fmt/format.h>

#include <mutex>

#include "zarn/client/backend/native_session.hpp"
#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/client/capability/negotiation.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

constexpr std::string_view kDeviceManagerTarget = "zarn_client::manager";

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's template arguments by itself.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// What a removal took out of the maps, to be closed once the lock is released.
struct DeviceManager::Removed {
  std::shared_ptr<ClientDevice> device;
  std::string serial_number;
  std::optional<ConnectionHandle> native_close;  // a native session, stopped and marked closed
};

namespace {

// Stops a native session's tasks and marks it closed, for closing on the device afterwards.
std::optional<ConnectionHandle> stop_native(ClientDevice& device) {
  auto* native = std::get_if<NativeBackend>(&device.backend());
  if (native == nullptr || !native->session) return std::nullopt;
  return native->session->close();
}

}  // namespace

DeviceManager& DeviceManager::manager() {
  static DeviceManager* const instance = new DeviceManager();  // never destroyed: devices outlive main's end
  return *instance;
}

DeviceManager::DeviceManager() : events_(rt::broadcast::channel<ConnectionEvent>(kConnectionEventCapacity).first) {}

DeviceManager::~DeviceManager() = default;

std::expected<ConnectOptions, ClientError> validate(ConnectOptions options) {
  const auto interval = options.auto_time_sync_interval;
  return set_auto_time_sync_interval(std::move(options), interval);
}

StreamSlot new_stream_slot(std::uint16_t stream_id, std::uint8_t flag) {
  return StreamSlot{rt::broadcast::channel<RawStreamMessage>(1).first, 1, 0, stream_id, flag};
}

bool DeviceManager::is_connected(const ClientDevice& device) {
  return std::visit(Overload{[](const NativeBackend& b) { return b.session && b.session->is_connected(); },
                             [](const CustomBackend& b) { return b.ops && b.ops->is_connected(); },
                             [](const ZenohDeviceBackend& b) { return b.backend && b.backend->is_connected(); }},
                    device.backend());
}

std::expected<std::shared_ptr<ClientDevice>, ClientError> DeviceManager::connect(
    std::string_view alias, std::string_view address, std::optional<ConnectOptions> options) {
  // The endpoint is the manager's own: its serial number is filled in once the device has told it.
  DeviceEndpoint endpoint{std::string(address), std::nullopt, std::nullopt, DeviceTransport::Udp, 0};
  return connect_native(alias, std::string(address), std::move(endpoint), std::move(options), true);
}

std::expected<std::shared_ptr<ClientDevice>, ClientError> DeviceManager::connect_endpoint(
    std::string_view alias, std::string_view serial_number, const DeviceEndpoint& endpoint,
    std::optional<ConnectOptions> options, const ZenohConnectOptions& zenoh) {
  if (endpoint.transport == DeviceTransport::Zenoh) {
    return connect_zenoh(alias, serial_number, endpoint.address, zenoh.mode, zenoh.ip, zenoh.flag);
  }
  return connect_native(alias, std::string(serial_number), endpoint, std::move(options), false);
}

std::expected<std::shared_ptr<ClientDevice>, ClientError> DeviceManager::connect_native(
    std::string_view alias, std::string fallback_serial, DeviceEndpoint endpoint,
    std::optional<ConnectOptions> options, bool own_endpoint) {
  const DiscoveryRecord target{endpoint.address, endpoint.sn, endpoint.ip, endpoint.transport, DeviceType::Unknown};
  auto connection = create_protocol_connection(target, std::move(options));
  if (!connection) return std::unexpected(std::move(connection.error()));

  std::string serial = connection->device_info() ? connection->device_info()->sn : std::move(fallback_serial);
  // A session that ends by itself is only announced; its record stays registered until replaced or removed.
  rt::broadcast::Sender<ConnectionEvent> events = [&] {
    std::shared_lock lock(mu_);
    return events_;
  }();
  connection->set_disconnect_callback([events, alias = std::string(alias), serial](DisconnectReason reason) {
    (void)events.send(ConnectionEvent::disconnected(reason, alias, serial));
  });

  if (own_endpoint) endpoint.sn = serial;
  std::optional<DeviceInfo> info = connection->device_info();
  const DeviceTransport transport = endpoint.transport;
  ClientDevice::Parts parts;
  parts.backend = NativeBackend{std::make_shared<NativeSession>(std::move(*connection))};
  parts.alias = std::string(alias);
  parts.serial_number = serial;
  parts.endpoint = std::move(endpoint);
  parts.device_info = std::move(info);
  if (own_endpoint) parts.requested_address = parts.endpoint.address;
  auto device = std::make_shared<ClientDevice>(std::move(parts));

  auto ready = negotiate_capabilities(*device);
  if (ready) ready = register_alias(alias, device, ConnectionEvent::connected(transport, std::string(alias), serial));
  if (!ready) {
    // The device must not keep a session that nobody holds.
    Removed dropped{device, std::move(serial), stop_native(*device)};
    device.reset();
    (void)close(dropped);
    return std::unexpected(std::move(ready.error()));
  }
  return device;
}

std::expected<void, ClientError> DeviceManager::register_custom(std::string_view alias,
                                                                std::shared_ptr<ClientDevice> device) {
  return register_alias(alias, std::move(device));
}

std::expected<void, ClientError> DeviceManager::register_alias(std::string_view alias,
                                                               std::shared_ptr<ClientDevice> device,
                                                               std::optional<ConnectionEvent> connected) {
  std::unique_lock lock(mu_);
  const std::string serial = device->serial_number();
  if (auto it = devices_.find(alias); it == devices_.end()) {
    devices_.emplace(std::string(alias), std::move(device));
  } else {
    if (is_connected(*it->second)) {
      return std::unexpected(ClientError::with_text(
          ClientError::Kind::Protocol, fmt::format("Alias '{}' already in use by a connected device", alias)));
    }
    rt::log::info(kDeviceManagerTarget, "Replacing disconnected device '{}' (old sn: {}) with new connection (sn: {})", alias,
                  it->second->serial_number(), serial);
    it->second = std::move(device);
  }
  aliases_.insert_or_assign(std::string(alias), serial);
  if (connected) announce(std::move(*connected));
  return {};
}

std::optional<DeviceManager::Removed> DeviceManager::take(std::string_view alias, const ClientDevice* only,
                                                          std::optional<DisconnectReason> reason) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(alias);
  if (it == devices_.end() || (only != nullptr && it->second.get() != only)) return std::nullopt;
  Removed removed{std::move(it->second), {}, std::nullopt};
  devices_.erase(it);
  if (auto a = aliases_.find(alias); a != aliases_.end()) {
    removed.serial_number = std::move(a->second);
    aliases_.erase(a);
  } else {
    removed.serial_number = removed.device->serial_number();
  }
  removed.native_close = stop_native(*removed.device);
  if (reason) announce(ConnectionEvent::disconnected(*reason, std::string(alias), removed.serial_number));
  return removed;
}

std::expected<void, ClientError> DeviceManager::close(Removed& removed) {
  std::expected<void, ClientError> result;
  std::visit(Overload{[&](NativeBackend&) {
                        if (removed.native_close) result = std::move(*removed.native_close).disconnect_session();
                      },
                      [](CustomBackend& b) {
                        if (b.ops) (void)b.ops->disconnect();  // a custom backend's close result is not ours
                      },
                      [](ZenohDeviceBackend& b) {
                        if (b.backend) b.backend->close();
                      }},
             removed.device->backend());
  removed.device.reset();  // the manager's reference goes last
  return result;
}

std::expected<void, ClientError> DeviceManager::disconnect(std::string_view alias, DisconnectReason reason) {
  auto removed = take(alias, nullptr, reason);
  if (!removed) return {};
  return close(*removed);
}

std::expected<bool, ClientError> DeviceManager::remove_if_current(std::string_view alias,
                                                                  const std::shared_ptr<ClientDevice>& device,
                                                                  DisconnectReason reason) {
  auto removed = take(alias, device.get(), reason);
  if (!removed) return false;
  if (auto closed = close(*removed); !closed) return std::unexpected(std::move(closed.error()));
  return true;
}

std::expected<std::optional<std::string>, ClientError> DeviceManager::detach_if_current(
    std::string_view alias, const std::shared_ptr<ClientDevice>& device) {
  auto removed = take(alias, device.get(), std::nullopt);
  if (!removed) return std::optional<std::string>();
  std::string serial = removed->serial_number;
  if (auto closed = close(*removed); !closed) return std::unexpected(std::move(closed.error()));
  return std::optional<std::string>(std::move(serial));
}

std::vector<std::pair<std::string, std::string>> DeviceManager::aliases() const {
  std::shared_lock lock(mu_);
  return {aliases_.begin(), aliases_.end()};
}

std::vector<std::pair<std::string, std::shared_ptr<ClientDevice>>> DeviceManager::connected_aliases() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<ClientDevice>>> out;
  for (const auto& [alias, device] : devices_) {
    if (is_connected(*device)) out.emplace_back(alias, device);
  }
  return out;
}

rt::broadcast::Receiver<ConnectionEvent> DeviceManager::subscribe_events() const {
  std::shared_lock lock(mu_);
  return events_.subscribe();
}

void DeviceManager::announce(ConnectionEvent event) const {
  (void)events_.send(std::move(event));  // nobody needs to listen
}

}  // namespace zarn::client
