#include "zarn/client/manager/client_device.hpp"

#include "zarn/client/backend/zenoh_backend.hpp"

namespace zarn::client {

BackendOps* path_backend_ops(const DeviceBackend& backend) {
  if (const auto* c = std::get_if<CustomBackend>(&backend)) return c->ops.get();
  if (const auto* z = std::get_if<ZenohDeviceBackend>(&backend)) return z->backend.get();
  return nullptr;
}

ZenohBackend* zenoh_backend_of(const DeviceBackend& backend) {
  const auto* z = std::get_if<ZenohDeviceBackend>(&backend);
  return z ? z->backend.get() : nullptr;
}

ClientDevice::ClientDevice(Parts parts)
    : backend_(std::move(parts.backend)),
      alias_(std::move(parts.alias)),
      serial_number_(std::move(parts.serial_number)),
      endpoint_(std::move(parts.endpoint)),
      device_info_(std::move(parts.device_info)),
      capability_(std::move(parts.capability)),
      zenoh_default_port_(parts.zenoh_default_port),
      requested_address_(std::move(parts.requested_address)) {}

DeviceCapability ClientDevice::capability() const {
  std::shared_lock lock(capability_mu_);
  return capability_;
}

void ClientDevice::replace_capability(DeviceCapability table) {
  std::unique_lock lock(capability_mu_);
  capability_ = std::move(table);
}

}  // namespace zarn::client
