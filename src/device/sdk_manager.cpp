#include "device/sdk_manager.hpp"

#include <atomic>

namespace zarn::cli::device {

ScannedDevice scanned_device(const client::DiscoveryRecord& r) {
  using client::TransportKind;
  const bool usb = r.transport == TransportKind::Usb;
  const bool network = r.transport == TransportKind::Udp || r.transport == TransportKind::Zenoh;
  return ScannedDevice{.sn = r.sn.value_or(""),
                       .address = r.address,
                       .usb_port = usb ? std::optional(r.address) : std::nullopt,
                       .ip = network ? std::optional(r.address) : std::nullopt,
                       .transport = r.transport};
}

sdk::ConnectTarget to_sdk(const ConnectTarget& t) {
  switch (t.kind) {
    case ConnectTarget::Kind::Sn:
      return sdk::ConnectTarget::by_sn(t.text);
    case ConnectTarget::Kind::Address:
      return sdk::ConnectTarget::by_address(t.text);
    case ConnectTarget::Kind::Handedness:
      break;
  }
  return sdk::ConnectTarget::by_handedness(t.handedness);
}

sdk::SdkConnectOptions to_sdk(const ConnectOptions& o) { return o; }

std::expected<std::vector<ScannedDevice>, sdk::SdkError> SdkDeviceManager::aggregate_scan() {
  auto records = manager_.aggregate_scan();
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<ScannedDevice> out;
  out.reserve(records->size());
  for (const auto& r : *records) out.push_back(scanned_device(r));
  return out;
}

std::expected<DeviceHandle, sdk::SdkError> SdkDeviceManager::connect_target(
    const ConnectTarget& target, std::string_view name, const std::optional<ConnectOptions>& options) {
  std::optional<sdk::SdkConnectOptions> o;
  if (options) o = to_sdk(*options);
  auto device = manager_.connect_target(to_sdk(target), name, std::move(o));
  if (!device) return std::unexpected(std::move(device.error()));
  return std::make_shared<SdkConnectedDevice>(std::move(*device));
}

std::expected<void, sdk::SdkError> SdkDeviceManager::disconnect_device(const DeviceHandle& device) {
  const sdk::Device* sdk = device ? device->sdk() : nullptr;
  if (sdk == nullptr) return {};
  return manager_.disconnect(sdk->client_device()->alias());
}

std::expected<void, sdk::SdkError> SdkDeviceManager::disconnect_by_name(std::string_view name) {
  return manager_.disconnect(name);
}

namespace {
std::atomic<SdkDeviceManager*> in_use{nullptr};
}  // namespace

SdkDeviceManager& sdk_device_manager() {
  static SdkDeviceManager* const manager = [] {
    auto* m = new SdkDeviceManager(sdk::SdkManager::instance());  // lives as long as the process
    in_use.store(m);
    return m;
  }();
  return *manager;
}

SdkDeviceManager* sdk_device_manager_in_use() { return in_use.load(); }

}  // namespace zarn::cli::device
