/*
 * Routes a GET or SET to the backend the record holds. A backend with path operations gets the
 * path as it is, while the native one needs the path resolved to a resource and node id first,
 * which on_native does for both directions.
 */
#include "device/raw_access.hpp"

#include <variant>

#include "zarn/client/backend/native_session.hpp"
#include "zarn/client/capability/lookup.hpp"

namespace zarn::sdk::detail {
namespace {

using client::ClientError;

// Resolves the row and runs `op` on the native session's connection handle.
template <class Op>
auto on_native(const client::ClientDevice& device, const client::NativeBackend& native, std::string_view path, Op op)
    -> decltype(op(std::declval<const client::ConnectionHandle&>(), std::declval<const client::ResourceEntry&>())) {
  auto entry = device.with_capability([&](const client::DeviceCapability& t) { return client::find_entry(t, path); });
  // The lookup comes before the connection check, so an unknown path on a disconnected device
  // reports PathNotFound, not Disconnected.
  if (!entry) return std::unexpected(ClientError::path_not_found(std::string(path)));
  if (!native.session || !native.session->is_connected()) return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
  // Just the handle is fetched inside with_connection; the request itself runs after that call has
  // returned.
  auto handle = native.session->with_connection([](const client::ProtocolConnection& c) { return c.device_connection(); });
  return op(handle, *entry);
}

}  // namespace

SdkError sdk_error_from_client(const ClientError& e, std::string_view caller_path) {
  if (e.kind == ClientError::Kind::PathNotFound) return SdkError::path_not_found(std::string(caller_path));
  return SdkError(e);
}

std::expected<std::vector<std::uint8_t>, ClientError> client_get(const client::ClientDevice& device,
                                                                std::string_view path) {
  if (auto* ops = client::path_backend_ops(device.backend())) return ops->get(path);
  // std::get throws if the backend is not native, so a backend kind without path operations must
  // not get this far.
  return on_native(device, std::get<client::NativeBackend>(device.backend()), path,
                   [](const client::ConnectionHandle& h, const client::ResourceEntry& e) {
                     return h.device_get(e.resource_id, e.node_id);
                   });
}

std::expected<void, ClientError> client_set(const client::ClientDevice& device, std::string_view path,
                                            std::span<const std::uint8_t> payload) {
  if (auto* ops = client::path_backend_ops(device.backend())) return ops->set(path, payload);
  return on_native(device, std::get<client::NativeBackend>(device.backend()), path,
                   [payload](const client::ConnectionHandle& h, const client::ResourceEntry& e) {
                     return h.device_set(e.resource_id, e.node_id, payload);
                   });
}

}  // namespace zarn::sdk::detail
