#include "zarn/client/request_builders.hpp"

#include <array>

#include "zarn/client/message_types.hpp"
#include "zarn/core/payload.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::client {
namespace {

constexpr std::uint8_t kKind = 1;

core::WireFrame frame_header(std::uint8_t type, std::uint32_t session_id, std::uint32_t seq, std::uint16_t node_id) {
  core::WireFrame frame;
  frame.header.msg_type = type;
  frame.header.session_id = session_id;
  frame.header.seq = seq;
  frame.header.node_id = node_id;
  return frame;
}

// Encodes the payload fields (written by `fields` into a postcard writer) into a small zeroed buffer and
// sets them as the frame's payload.
template <std::size_t BufLen, class Fields>
BuildResult with_postcard_payload(core::WireFrame frame, Fields&& fields) {
  std::array<std::uint8_t, BufLen> buf{};
  core::PostcardWriter w(buf);
  w.put_u8(kKind);
  fields(w);
  auto n = w.finish();
  if (!n) return std::unexpected(ProtocolError::serialize_error());
  if (!core::frame_set_payload(frame, std::span(buf).first(*n))) {
    return std::unexpected(ProtocolError::serialize_error());
  }
  return frame;
}

BuildResult page_request(std::uint8_t type, std::uint32_t session_id, std::uint32_t seq, std::uint16_t counter,
                         std::uint8_t page) {
  return with_postcard_payload<16>(frame_header(type, session_id, seq, 0), [&](core::PostcardWriter& w) {
    w.put_varint(counter);
    w.put_u8(page);
  });
}

}  // namespace

BuildResult build_discover_request(std::uint32_t seq, std::uint16_t reply_port) {
  return with_postcard_payload<16>(frame_header(msg::DISCOVER, 0, seq, 0),
                                   [&](core::PostcardWriter& w) { w.put_varint(reply_port); });
}

BuildResult build_hello_request(std::uint32_t seq, std::uint16_t heartbeat_interval_ms, std::uint8_t timeout_count) {
  return with_postcard_payload<16>(frame_header(msg::HELLO, 0, seq, 0), [&](core::PostcardWriter& w) {
    w.put_varint(heartbeat_interval_ms);
    w.put_u8(timeout_count);
  });
}

BuildResult build_heartbeat_request(std::uint32_t session_id, std::uint32_t seq, std::uint64_t utc_us) {
  return with_postcard_payload<16>(frame_header(msg::HEARTBEAT, session_id, seq, 0),
                                   [&](core::PostcardWriter& w) { w.put_varint(utc_us); });
}

BuildResult build_disconnect_request(std::uint32_t session_id, std::uint32_t seq, std::uint8_t reason) {
  return with_postcard_payload<8>(frame_header(msg::DISCONNECT, session_id, seq, 0),
                                  [&](core::PostcardWriter& w) { w.put_u8(reason); });
}

BuildResult build_node_types_request(std::uint32_t session_id, std::uint32_t seq, std::uint16_t request_counter,
                                     std::uint8_t page_index) {
  return page_request(msg::NODE_TYPES, session_id, seq, request_counter, page_index);
}

BuildResult build_nodes_request(std::uint32_t session_id, std::uint32_t seq, std::uint16_t request_counter,
                                std::uint8_t page_index) {
  return page_request(msg::NODES, session_id, seq, request_counter, page_index);
}

BuildResult build_time_sync_request(std::uint32_t session_id, std::uint32_t seq, std::uint64_t t1_us) {
  return with_postcard_payload<16>(frame_header(msg::TIME_SYNC, session_id, seq, 0),
                                   [&](core::PostcardWriter& w) { w.put_varint(t1_us); });
}

BuildResult build_time_offset_request(std::uint32_t session_id, std::uint32_t seq, std::int64_t offset_us) {
  return with_postcard_payload<16>(frame_header(msg::TIME_OFFSET, session_id, seq, 0),
                                   [&](core::PostcardWriter& w) { w.put_zigzag(offset_us); });
}

BuildResult build_get_request(std::uint32_t session_id, std::uint16_t node_id, std::uint16_t reserved,
                              std::uint16_t resource_id) {
  core::WireFrame frame = frame_header(msg::GET, session_id, 0, node_id);
  std::array<std::uint8_t, 16> buf{};
  auto n = core::encode_postcard(core::RequestDescriptor{kKind, reserved, resource_id}, buf);
  if (!n || !core::frame_set_payload(frame, std::span(buf).first(*n))) {
    return std::unexpected(ProtocolError::serialize_error());
  }
  return frame;
}

BuildResult build_set_request(std::uint32_t session_id, std::uint16_t node_id, std::uint16_t reserved,
                              std::uint16_t resource_id, std::span<const std::uint8_t> value) {
  const std::size_t payload_len = core::kRequestDescriptorLen + value.size();
  if (payload_len > core::kMaxWirePayload) {
    return std::unexpected(ProtocolError::payload_too_large(payload_len, core::kMaxWirePayload));
  }
  core::WireFrame frame = frame_header(msg::SET, session_id, 0, node_id);
  std::array<std::uint8_t, core::kRequestDescriptorLen> head{};
  if (!core::write_request_descriptor(core::RequestDescriptor{kKind, reserved, resource_id}, head) ||
      !core::frame_set_payload(frame, head) || !core::frame_append_payload(frame, value)) {
    return std::unexpected(ProtocolError::serialize_error());
  }
  return frame;
}

std::expected<std::span<const std::uint8_t>, ProtocolError> check_reply(const core::WireFrame& reply,
                                                                        std::uint8_t request_type) {
  const std::uint8_t expected = static_cast<std::uint8_t>(request_type + 1);
  if (reply.header.msg_type != expected) {
    return std::unexpected(ProtocolError::unexpected_response(expected, reply.header.msg_type));
  }
  const auto payload = reply.payload.view();
  auto head = core::parse_reply_status(payload);
  if (!head) return std::unexpected(ProtocolError::deserialize_error());
  if (auto err = status_error(head->status)) return std::unexpected(*err);
  return payload.subspan(core::kReplyPrefixLen);
}

std::expected<std::span<const std::uint8_t>, ProtocolError> check_get_reply(const core::WireFrame& reply) {
  if (reply.header.msg_type != msg::GET_RESP) {
    return std::unexpected(ProtocolError::unexpected_response(msg::GET_RESP, reply.header.msg_type));
  }
  const auto payload = reply.payload.view();
  auto head = core::parse_get_reply_prefix(payload);
  if (!head) return std::unexpected(ProtocolError::deserialize_error());
  if (auto err = status_error(head->status)) return std::unexpected(*err);
  return core::get_reply_value(payload);
}

}  // namespace zarn::client
