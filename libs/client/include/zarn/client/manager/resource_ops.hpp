#pragma once
// Resource operations by path on one connected device: look-ups in its capability table, raw reads and
// writes, and raw streams. Every operation that reaches the device goes through dispatch_resource, which
// finds the row first (a missing path is PathNotFound with the caller's text, before any request) and then
// hands a native backend a connection handle with the row's ids, and a custom or Zenoh backend the caller's
// path unchanged.
//
//   auto bytes = get_raw(*dev, "/hw_version");      // the value bytes, undecoded
//   auto ok = set_raw(*dev, "hand/gain", payload);
//   auto s = subscribe_raw(dev, "hand/tactile");     // RawStream; co_await s->recv()
//
// Schema ids, payload formats and access bits are not looked at here: the device enforces access.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zarn/client/backend/backend_ops.hpp"
#include "zarn/client/device/connection_handle.hpp"
#include "zarn/client/error.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/stream/raw_stream.hpp"

namespace zarn::client {

// A copy of the row the path names (one leading '/' ignored), or nothing.
std::optional<ResourceEntry> find_resource(const ClientDevice& device, std::string_view path);
// A copy of every row, in table order.
std::vector<ResourceEntry> capability_resources(const ClientDevice& device);

// What a native operation works on: a handle on the session's shared parts and the row's ids.
struct NativeTarget {
  ConnectionHandle connection;
  std::uint16_t resource_id = 0;
  std::uint16_t node_id = 0;
};

// A handle on the native session's shared parts, or nothing for a backend that takes paths.
std::optional<ConnectionHandle> native_connection(const ClientDevice& device);

// The row the path names, or PathNotFound carrying the caller's text unchanged.
std::expected<ResourceEntry, ClientError> resource_row(const ClientDevice& device, std::string_view path);

// Calls `native(NativeTarget&)` with the row's ids, or `custom(BackendOps&, path)` with the caller's path
// unchanged, by the device's backend. Both must return std::expected<R, ClientError>; their result comes
// back unchanged. No lock is held while either runs. The typed operations check the row first (schema.hpp).
template <class R, class Native, class Custom>
std::expected<R, ClientError> dispatch_resource(const ClientDevice& device, const ResourceEntry& row,
                                                std::string_view path, Native&& native, Custom&& custom) {
  if (auto connection = native_connection(device)) {
    NativeTarget target{std::move(*connection), row.resource_id, row.node_id};
    return std::forward<Native>(native)(target);
  }
  return std::forward<Custom>(custom)(*path_backend_ops(device.backend()), path);
}

// The same after finding the row: a missing path is PathNotFound before any request.
template <class R, class Native, class Custom>
std::expected<R, ClientError> dispatch_resource(const ClientDevice& device, std::string_view path, Native&& native,
                                                Custom&& custom) {
  auto row = resource_row(device, path);
  if (!row) return std::unexpected(std::move(row.error()));
  return dispatch_resource<R>(device, *row, path, std::forward<Native>(native), std::forward<Custom>(custom));
}

std::expected<std::vector<std::uint8_t>, ClientError> get_raw(const ClientDevice& device, std::string_view path);
std::expected<void, ClientError> set_raw(const ClientDevice& device, std::string_view path,
                                         std::span<const std::uint8_t> payload);

// A device stream and the sender its handle releases it through (the backend's cancel channel).
struct OpenedStream {
  StreamSubscription subscription;
  StreamCancelSender cancel_sender;
};
// Opens the stream on the row's backend: native through the session's stream manager, custom through the
// backend's subscribe and its stream_cancel_sender. Nothing stays open on a failure.
// `from_start`: joining a native stream that is open, also the messages it still holds from before.
std::expected<OpenedStream, ClientError> open_stream(const ClientDevice& device, const ResourceEntry& row,
                                                     std::string_view path, bool from_start = false);
// A raw stream of the resource; it keeps the record alive, and its drop releases the device stream.
std::expected<RawStream, ClientError> subscribe_raw(std::shared_ptr<ClientDevice> device, std::string_view path,
                                                    bool from_start = false);

// A record for a custom backend: its whole capability copied, caches included. Nothing is registered and
// no event is sent (DeviceManager::register_custom does that).
std::shared_ptr<ClientDevice> connect_custom(std::string alias, std::string serial_number, DeviceEndpoint endpoint,
                                             std::shared_ptr<BackendOps> backend);

}  // namespace zarn::client
