#pragma once
// Observing what is published on a resource of a device (not what the device streams): the stream of the
// messages that peers of a shared publish/subscribe session send on the resource's key. No hub, no state:
// every call opens a stream of its own.
//
//   auto s = sdk::observe_published<JointCommandFrame>(dev, "joint_command");   // client::TypedStream
//   auto r = sdk::observe_published(dev, "joint_command", 315, false);         // the recorder, by schema id
//
// The checks run in this order: the path's form, the resource (PathNotFound), its publish access
// (AccessDenied "PUB"), its schema (0 or the caller's id; the byte list also takes any le_bytes row), then the
// backend. Only a device reached through a shared publish/subscribe session can be observed; no backend of
// this build is one, so a device that passes the checks is refused with UnsupportedOperation.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "zarn/client/manager/typed_streams.hpp"
#include "zarn/core/schemas/convertible.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

// `any_le_bytes`: a row in le_bytes passes whatever its schema id (only the byte list's observation sets it).
std::expected<client::CheckedStream, SdkError> observe_published(const Device& device, std::string_view path,
                                                                 std::uint16_t schema_id, bool any_le_bytes);

template <core::schemas::ConvertiblePayload T>
std::expected<client::TypedStream<T>, SdkError> observe_published(const Device& device, std::string_view path) {
  constexpr std::uint16_t id = *core::schemas::schema_id_of<T>();
  auto opened = observe_published(device, path, id, id == *core::schemas::schema_id_of<std::vector<std::uint8_t>>());
  if (!opened) return std::unexpected(std::move(opened.error()));
  return client::TypedStream<T>(std::move(opened->hold), opened->encoding);
}

}  // namespace zarn::sdk
