#pragma once
// Observing what is published on a resource of a device (not what the device streams): the stream of the
// messages that peers of a shared publish/subscribe session send on the resource's key. No hub, no state:
// every call opens a stream of its own.
//
//   auto s = sdk::observe_published<JointCommandFrame>(dev, "joint_command");   // client::TypedStream
//   auto r = sdk::observe_published(dev, "joint_command", client::schema_rule_of_id(315));   // by schema id
//
// The checks run in this order: the path's form, the resource (PathNotFound), its publish access
// (AccessDenied "PUB"), its schema (0 or the caller's id; the byte list also takes any le_bytes row), then the
// backend. Only a device on the client's Zenoh backend (reached through a shared publish/subscribe session)
// can be observed; any other is refused with UnsupportedOperation. The stream is then opened by the client
// (its PathNotFound carries this call's path; a closed backend is Disconnected).

#include <cstdint>
#include <expected>
#include <string_view>

#include "zarn/client/manager/typed_streams.hpp"
#include "zarn/core/schemas/convertible.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

// The type's schema rule: its id, and for the byte list alone any row in le_bytes whatever its id.
std::expected<client::CheckedStream, SdkError> observe_published(const Device& device, std::string_view path,
                                                                 client::SchemaRule rule);

template <core::schemas::ConvertiblePayload T>
std::expected<client::TypedStream<T>, SdkError> observe_published(const Device& device, std::string_view path) {
  auto opened = observe_published(device, path, client::schema_rule_of<T>());
  if (!opened) return std::unexpected(std::move(opened.error()));
  return client::TypedStream<T>(std::move(opened->hold), opened->encoding);
}

}  // namespace zarn::sdk
