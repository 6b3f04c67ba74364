#pragma once
// Observing what is published on a resource of a device (not what the device streams): the stream of the
// messages that peers of a shared publish/subscribe session send on the resource's key.
//
//   auto s = sdk::observe_published(dev, "joint_command", 315);   // client::CheckedStream, or the refusal
//
// The checks run in this order: the path's form, the resource (PathNotFound), its publish access
// (AccessDenied "PUB"), its schema (0 or the caller's id; a byte list also fits any le_bytes row), then the
// backend. Only a device reached through a shared publish/subscribe session can be observed; no backend of
// this build is one, so a device that passes the checks is refused with UnsupportedOperation.

#include <cstdint>
#include <expected>
#include <string_view>

#include "zarn/client/manager/typed_streams.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

std::expected<client::CheckedStream, SdkError> observe_published(const Device& device, std::string_view path,
                                                                 std::uint16_t schema_id);

}  // namespace zarn::sdk
