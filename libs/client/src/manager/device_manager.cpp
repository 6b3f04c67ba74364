#include "zarn/client/manager/device_manager.hpp"

#include <fmt/format.h>

#include <mutex>

#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

constexpr std::string_view kTarget = "zarn_client::manager";

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// What a removal took out of the maps, to be closed once the lock is released.
struct DeviceManager::Removed {
  std::shared_ptr<ClientDevice> device;
  std::string serial_number;
};

DeviceManager& DeviceManager::manager() {
  static DeviceManager* const instance = new DeviceManager();  // never destroyed: devices outlive main's end
  return *instance;
}

DeviceManager::DeviceManager() : events_(rt::broadcast::channel<ConnectionEvent>(kConnectionEventCapacity).first) {}

bool DeviceManager::is_connected(const ClientDevice& device) {
  return std::visit(Overload{[](const CustomBackend& b) { return b.ops && b.ops->is_connected(); }},
                    device.backend());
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
    rt::log::info(kTarget, "Replacing disconnected device '{}' (old sn: {}) with new connection (sn: {})", alias,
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
  Removed removed{std::move(it->second), {}};
  devices_.erase(it);
  if (auto a = aliases_.find(alias); a != aliases_.end()) {
    removed.serial_number = std::move(a->second);
    aliases_.erase(a);
  } else {
    removed.serial_number = removed.device->serial_number();
  }
  if (reason) announce(ConnectionEvent::disconnected(*reason, std::string(alias), removed.serial_number));
  return removed;
}

std::expected<void, ClientError> DeviceManager::close(Removed& removed) {
  std::expected<void, ClientError> result;
  std::visit(Overload{[](CustomBackend& b) {
               if (b.ops) (void)b.ops->disconnect();  // a custom backend's close result is not ours to report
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

rt::broadcast::Receiver<ConnectionEvent> DeviceManager::subscribe_events() const {
  std::shared_lock lock(mu_);
  return events_.subscribe();
}

void DeviceManager::announce(ConnectionEvent event) const {
  (void)events_.send(std::move(event));  // nobody needs to listen
}

}  // namespace zarn::client
