#pragma once
// Request builders: small pure functions that turn a few arguments into a frame ready for the message
// layer, which numbers (seq), sends and matches it. They fail only with SerializeError, or
// PayloadTooLarge for a SET value that a device could not read.

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>

#include "zarn/client/error.hpp"
#include "zarn/core/frame.hpp"

namespace zarn::client {

using BuildResult = std::expected<core::WireFrame, ProtocolError>;

BuildResult build_discover_request(std::uint32_t seq, std::uint16_t reply_port);
BuildResult build_hello_request(std::uint32_t seq, std::uint16_t heartbeat_interval_ms, std::uint8_t timeout_count);
BuildResult build_heartbeat_request(std::uint32_t session_id, std::uint32_t seq, std::uint64_t utc_us);
BuildResult build_disconnect_request(std::uint32_t session_id, std::uint32_t seq, std::uint8_t reason);
BuildResult build_node_types_request(std::uint32_t session_id, std::uint32_t seq, std::uint16_t request_counter,
                                     std::uint8_t page_index);
BuildResult build_nodes_request(std::uint32_t session_id, std::uint32_t seq, std::uint16_t request_counter,
                                std::uint8_t page_index);
BuildResult build_time_sync_request(std::uint32_t session_id, std::uint32_t seq, std::uint64_t t1_us);
BuildResult build_time_offset_request(std::uint32_t session_id, std::uint32_t seq, std::int64_t offset_us);
BuildResult build_get_request(std::uint32_t session_id, std::uint16_t node_id, std::uint16_t reserved,
                              std::uint16_t resource_id);
// The value follows the fixed 5-byte descriptor. A payload over the 1480 bytes a device's frame reader
// accepts (a value of 1476 bytes or more) is refused with PayloadTooLarge rather than sent to time out.
BuildResult build_set_request(std::uint32_t session_id, std::uint16_t node_id, std::uint16_t reserved,
                              std::uint16_t resource_id, std::span<const std::uint8_t> value);

// The largest SET value that fits a readable frame.
inline constexpr std::size_t kMaxSetValueLen = core::kMaxWirePayload - 5;

// A 16-bit request counter shared by the tasks of a connection: atomic, wraps from 65535 to 0.
class RequestCounter {
 public:
  explicit RequestCounter(std::uint16_t start = 0) : next_(start) {}
  std::uint16_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint16_t> next_;
};

// Checks a reply to a request of `request_type`: its type must be the request's + 1, its 3-byte head must
// be there and its status 0. Returns the body after the head.
std::expected<std::span<const std::uint8_t>, ProtocolError> check_reply(const core::WireFrame& reply,
                                                                        std::uint8_t request_type);
// The same for a GET reply, whose head is 5 bytes; returns the value.
std::expected<std::span<const std::uint8_t>, ProtocolError> check_get_reply(const core::WireFrame& reply);

}  // namespace zarn::client
