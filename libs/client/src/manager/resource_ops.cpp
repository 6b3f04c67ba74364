/*
 * Looks up resources in the device's capability table and carries reads, writes and subscriptions
 * to whichever backend the device has. Lookups go through with_capability and hand back copies, so
 * callers hold no reference into the table. The transfers pass two callables to dispatch_resource,
 * one for a native connection with numeric ids and one for BackendOps with the path.
 * connect_custom builds a device around a caller's own backend.
 */
#include "zarn/client/manager/resource_ops.hpp"

#include "zarn/client/backend/native_session.hpp"
#include "zarn/client/capability/lookup.hpp"

namespace zarn::client {

// Nothing when the backend is not native. The handle is returned by value, so it can be used after
// the with_connection callback has ended.
std::optional<ConnectionHandle> native_connection(const ClientDevice& device) {
  const auto* n = std::get_if<NativeBackend>(&device.backend());
  if (!n) return std::nullopt;
  return n->session->with_connection([](const ProtocolConnection& c) { return c.device_connection(); });
}

std::optional<ResourceEntry> find_resource(const ClientDevice& device, std::string_view path) {
  return device.with_capability([path](const DeviceCapability& table) { return find_entry(table, path); });
}

// Same lookup as find_resource, but a missing path becomes a path_not_found error that callers can
// pass straight on.
std::expected<ResourceEntry, ClientError> resource_row(const ClientDevice& device, std::string_view path) {
  auto row = find_resource(device, path);
  if (!row) return std::unexpected(ClientError::path_not_found(std::string(path)));
  return std::move(*row);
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

// Takes a row the caller has already looked up, so the row that was checked is the one the stream
// is opened on. The from_start flag reaches only the native subscription; the BackendOps call
// takes the path alone.
std::expected<OpenedStream, ClientError> open_stream(const ClientDevice& device, const ResourceEntry& row,
                                                     std::string_view path, bool from_start) {
  return dispatch_resource<OpenedStream>(
      device, row, path,
      [path, from_start](NativeTarget& t) -> std::expected<OpenedStream, ClientError> {
        auto sub = t.connection.device_subscribe(t.resource_id, t.node_id, path, from_start);
        if (!sub) return std::unexpected(std::move(sub.error()));
        // device_subscribe found the stream manager; it stays with the session.
        return OpenedStream{std::move(*sub), t.connection.streams()->cancel_sender()};
      },
      [](BackendOps& ops, std::string_view p) -> std::expected<OpenedStream, ClientError> {
        auto sub = ops.subscribe(p);
        if (!sub) return std::unexpected(std::move(sub.error()));
        return OpenedStream{StreamSubscription{std::move(sub->receiver), sub->stream_id}, ops.stream_cancel_sender()};
      });
}

std::expected<RawStream, ClientError> subscribe_raw(std::shared_ptr<ClientDevice> device, std::string_view path,
                                                    bool from_start) {
  // The device is borrowed for the lookup and the opening, and moved into the RawStream only at
  // the end; moving it sooner would leave these steps with a null pointer.
  auto row = resource_row(*device, path);
  if (!row) return std::unexpected(std::move(row.error()));
  auto opened = open_stream(*device, *row, path, from_start);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return RawStream(std::move(device), std::move(opened->subscription), std::string(path),
                   std::move(opened->cancel_sender));
}

std::shared_ptr<ClientDevice> connect_custom(std::string alias, std::string serial_number, DeviceEndpoint endpoint,
                                             std::shared_ptr<BackendOps> backend) {
  ClientDevice::Parts parts;
  // Must come before the next line, which moves the backend away. The pointer is dereferenced
  // here, so it must not be null.
  parts.capability = backend->capability();
  parts.backend = CustomBackend{std::move(backend)};
  parts.alias = std::move(alias);
  parts.serial_number = std::move(serial_number);
  parts.endpoint = std::move(endpoint);
  return std::make_shared<ClientDevice>(std::move(parts));
}

}  // namespace zarn::client
