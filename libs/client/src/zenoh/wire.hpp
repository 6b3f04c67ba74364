#pragma once
// The frames of a link between processes: a 4-byte little-endian length, then one message.

#include <optional>
#include <span>

#include "message.hpp"

namespace zarn::client::zenoh::detail {

inline constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;

// The whole frame, length included.
Bytes encode_frame(const Message& m);
// The same, appended to what out holds already.
void append_frame(Bytes& out, const Message& m);
// The message in a frame's body (after the length); none when malformed.
std::optional<Message> decode_body(std::span<const std::uint8_t> body);

}  // namespace zarn::client::zenoh::detail
