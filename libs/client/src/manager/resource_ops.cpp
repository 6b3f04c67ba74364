#include "zarn/client/manager/resource_ops.hpp"

#include "zarn/client/capability/lookup.hpp"

namespace zarn::client {

std::optional<ResourceEntry> find_resource(const ClientDevice& device, std::string_view path) {
  return device.with_capability([path](const DeviceCapability& table) { return find_entry(table, path); });
}

std::vector<ResourceEntry> capability_resources(const ClientDevice& device) {
  return device.with_capability([](const DeviceCapability& table) { return table.resources; });
}

std::expected<std::vector<std::uint8_t>, ClientError> get_raw(const ClientDevice& device, std::string_view path) {
  return dispatch_resource<std::vector<std::uint8_t>>(
      device, path, [](NativeTarget& t) { return t.connection.device_get(t.resource_id, t.node_id); },
      [](BackendOps& ops, std::string_view p) { return ops.get(p); });
}

std::expected<void, ClientError> set_raw(const ClientDevice& device, std::string_view path,
                                         std::span<const std::uint8_t> payload) {
  return dispatch_resource<void>(
      device, path, [payload](NativeTarget& t) { return t.connection.device_set(t.resource_id, t.node_id, payload); },
      [payload](BackendOps& ops, std::string_view p) { return ops.set(p, payload); });
}

std::shared_ptr<ClientDevice> connect_custom(std::string alias, std::string serial_number, DeviceEndpoint endpoint,
                                             std::shared_ptr<BackendOps> backend) {
  ClientDevice::Parts parts;
  parts.capability = backend->capability();
  parts.backend = CustomBackend{std::move(backend)};
  parts.alias = std::move(alias);
  parts.serial_number = std::move(serial_number);
  parts.endpoint = std::move(endpoint);
  return std::make_shared<ClientDevice>(std::move(parts));
}

}  // namespace zarn::client
