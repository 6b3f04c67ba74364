#include "zarn/client/message/stream_grant.hpp"

#include "zarn/core/payload.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::client {

std::expected<StreamGrant, core::FrameError> read_stream_grant(std::span<const std::uint8_t> payload) {
  auto head = core::parse_reply_status(payload);
  if (!head) return std::unexpected(core::FrameError::DeserializeError);
  if (head->status != 0) return StreamGrant{head->status, 0};
  core::PostcardReader r(payload.subspan(core::kReplyPrefixLen));
  std::uint16_t counter = 0, id = 0, rate = 0;
  if (!r.get_u16(counter) || !r.get_u16(id) || !r.get_u16(rate)) {
    return std::unexpected(core::FrameError::DeserializeError);
  }
  return StreamGrant{0, id};
}

}  // namespace zarn::client
