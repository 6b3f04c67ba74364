#include "zarn/client/device/hello.hpp"

#include "zarn/core/payload.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

constexpr const char* kHelloTarget = "zarn_client::device";

}  // namespace

std::expected<HelloGrant, ClientError> read_hello_reply(std::span<const std::uint8_t> payload, bool retransmitted) {
  const auto head = core::parse_reply_status(payload);
  if (!head) return std::unexpected(ProtocolError::deserialize_error());
  if (head->status != 0) {
    const core::StatusCode code = core::status_code_from_u16(head->status);
    if (code == core::StatusCode::SessionAlreadyExists && retransmitted) {
      rt::log::warn(kHelloTarget,
                    "HELLO retransmission rejected with SessionAlreadyExists; the first HELLO_RESP was lost, "
                    "reporting connection timeout");
      return std::unexpected(ClientError::of(ClientError::Kind::ConnectionTimeout));
    }
    return std::unexpected(ProtocolError::server_error(code));
  }
  const std::uint8_t major = head->version >> 4;
  if (major != kHostProtocolVersion >> 4) {
    rt::log::warn(kHelloTarget,
                  "HELLO response rejected: incompatible protocol version, device=0x{:02X} (major={}), "
                  "sdk=0x{:02X} (major={})",
                  head->version, major, kHostProtocolVersion, kHostProtocolVersion >> 4);
    return std::unexpected(ProtocolError::incompatible_version(head->version, kHostProtocolVersion));
  }
  core::PostcardReader r(payload.subspan(core::kReplyPrefixLen));
  HelloGrant g;
  if (!r.get_u32(g.session_id) || !r.get_u16(g.heartbeat_interval_ms) || !r.get_u8(g.timeout_count) ||
      !r.get_u64(g.device_value)) {
    return std::unexpected(ProtocolError::deserialize_error());
  }
  return g;
}

}  // namespace zarn::client
