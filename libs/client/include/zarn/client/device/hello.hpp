#pragma once
// The HELLO handshake's reply: what the device grants, after the status and protocol version checks.
//
//   auto grant = read_hello_reply(reply.payload.view(), resent_since_sent);
//   if (!grant) ...ConnectionTimeout, ServerError(status) or IncompatibleVersion...

#include <cstdint>
#include <expected>
#include <span>

#include "zarn/client/error.hpp"

namespace zarn::client {

// This host's protocol version byte; its major version is the high nibble.
inline constexpr std::uint8_t kHostProtocolVersion = 0x01;

struct HelloGrant {
  std::uint32_t session_id = 0;
  std::uint16_t heartbeat_interval_ms = 0;
  std::uint8_t timeout_count = 0;
  std::uint64_t device_value = 0;  // decoded, not used

  friend bool operator==(const HelloGrant&, const HelloGrant&) = default;
};

// Checks a HELLO_RESP payload in order: its head, its status, the device's major version, its body.
// `retransmitted` says whether the HELLO was resent before the reply came: SessionAlreadyExists then
// means that the first reply was lost, and is reported as ConnectionTimeout.
std::expected<HelloGrant, ClientError> read_hello_reply(std::span<const std::uint8_t> payload, bool retransmitted);

}  // namespace zarn::client
