/*
 * Opens typed subscriptions and publishers after checking the resource's table row against the
 * expected schema. Both kinds carry the encoding from that row, so samples are converted in the
 * form the device declared. Subscriptions go through open_stream, while publishing chooses its
 * route by backend.
 */
#include "zarn/client/manager/typed_streams.hpp"

#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"

namespace zarn::client {

std::expected<CheckedStream, ClientError> subscribe_checked(const ClientDevice& device, std::string_view path,
                                                            SchemaRule rule) {
  auto row = resource_row(device, path);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto fits = check_schema(*row, path, rule); !fits) return std::unexpected(std::move(fits.error()));
  auto opened = open_stream(device, *row, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The hold takes over both the subscription and the sender used to cancel it, so they move
  // together.
  return CheckedStream{StreamHold(std::move(opened->subscription), std::move(opened->cancel_sender)),
                       encoding_of(*row)};
}

// The schema is fixed to JointCommandFrame, so a path declared with an unrelated schema is refused
// before a publisher is opened.
std::expected<StreamPublisher, ClientError> publish_typed(const ClientDevice& device, std::string_view path) {
  auto row = resource_row(device, path);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto fits = check_schema(*row, path, schema_rule_of<core::schemas::JointCommandFrame>()); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  // Zenoh is handled before the dispatch, whose BackendOps branch only returns an error. No
  // device_publish call hands out an id on this route, and the publisher gets 0.
  if (const auto* z = std::get_if<ZenohDeviceBackend>(&device.backend())) {
    return StreamPublisher(std::make_shared<RawPublisher>(z->backend, std::string(path)), z->backend->stream_cancel_sender(),
                           0, encoding_of(*row));
  }
  return dispatch_resource<StreamPublisher>(
      device, *row, path,
      [&](NativeTarget& t) -> std::expected<StreamPublisher, ClientError> {
        auto id = t.connection.device_publish(t.resource_id, t.node_id, path);
        if (!id) return std::unexpected(std::move(id.error()));
        auto streams = t.connection.streams();  // device_publish found it
        // Taken before the pointer is moved into the publisher; within a single argument list the
        // move could happen first.
        auto cancel = streams->cancel_sender();
        return StreamPublisher(std::move(streams), std::move(cancel), *id, encoding_of(*row));
      },
      [](BackendOps&, std::string_view) -> std::expected<StreamPublisher, ClientError> {
        return std::unexpected(ClientError::with_text(
            ClientError::Kind::Protocol, "Typed publish not supported on CppNative backend, use publish_raw() instead"));
      });
}

}  // namespace zarn::client
