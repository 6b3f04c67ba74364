#pragma once
// What a PUB or SUB reply grants: its status and, on success, the stream id. The body after the reply
// head is three u16, postcard: the request counter echoed, the stream id, the stream's rate. Read once
// here, by the actor (which routes the new stream before any later frame) and by the stream manager.

#include <cstdint>
#include <expected>
#include <span>

#include "zarn/core/frame.hpp"

namespace zarn::client {

struct StreamGrant {
  std::uint16_t status = 0;
  std::uint16_t stream_id = 0;  // 0 unless status is 0
};

// DeserializeError for a payload too short for its head, or a success without the three values.
std::expected<StreamGrant, core::FrameError> read_stream_grant(std::span<const std::uint8_t> payload);

}  // namespace zarn::client
