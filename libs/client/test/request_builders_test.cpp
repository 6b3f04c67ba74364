/*
 * Pins the bytes that the request builders put on the wire and the way replies are taken apart.
 * Each builder returns either a frame or an error, so the tests assert success before they look at
 * header and payload. Two tests go on through the frame encoder, one against fixed bytes and one
 * back through the decoder. The reply tests build frames by hand and pass them to the check
 * functions, which yield a view of the body. The rest covers the request counter's wrap and the
 * classes of message types.
 */
#include "zarn/client/request_builders.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "zarn/client/message_types.hpp"

namespace zarn::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes payload_of(const core::WireFrame& f) { return Bytes(f.payload.view().begin(), f.payload.view().end()); }

struct Golden {
  const char* name;
  // Stored as a callable so that the builder runs inside the loop, where a failure can be reported
  // under the case's name.
  std::function<BuildResult()> build;
  std::uint8_t type;
  std::uint32_t session_id;
  std::uint32_t seq;
  std::uint16_t node_id;
  Bytes payload;
};

TEST(RequestBuilders, GoldenPayloads) {
  // Most numbers are varints, seven bits a byte with the lowest group first: 50001 becomes D1 86
  // 03. The signed offset is zigzag-coded first, so -897 becomes 1793, then 81 0E. SET differs
  // from GET: resource 300 is a fixed little-endian pair, 2C 01, not the varint AC 02.
  const std::vector<Golden> cases = {
      {"discover, reply port 0", [] { return build_discover_request(1, 0); }, msg::DISCOVER, 0, 1, 0, {0x01, 0x00}},
      {"discover, reply port 50001", [] { return build_discover_request(0, 50001); }, msg::DISCOVER, 0, 0, 0,
       {0x01, 0xD1, 0x86, 0x03}},
      {"hello", [] { return build_hello_request(4, 1000, 3); }, msg::HELLO, 0, 4, 0, {0x01, 0xE8, 0x07, 0x03}},
      {"heartbeat 999us", [] { return build_heartbeat_request(7, 0, 999); }, msg::HEARTBEAT, 7, 0, 0,
       {0x01, 0xE7, 0x07}},
      {"disconnect", [] { return build_disconnect_request(7, 2, 0); }, msg::DISCONNECT, 7, 2, 0, {0x01, 0x00}},
      {"node types page 2", [] { return build_node_types_request(7, 0, 300, 2); }, msg::NODE_TYPES, 7, 0, 0,
       {0x01, 0xAC, 0x02, 0x02}},
      {"nodes page 0", [] { return build_nodes_request(7, 0, 1, 0); }, msg::NODES, 7, 0, 0, {0x01, 0x01, 0x00}},
      {"time sync", [] { return build_time_sync_request(7, 0, 128); }, msg::TIME_SYNC, 7, 0, 0, {0x01, 0x80, 0x01}},
      {"time offset -897", [] { return build_time_offset_request(7, 0, -897); }, msg::TIME_OFFSET, 7, 0, 0,
       {0x01, 0x81, 0x0E}},
      {"time offset 0", [] { return build_time_offset_request(7, 0, 0); }, msg::TIME_OFFSET, 7, 0, 0, {0x01, 0x00}},
      {"get node 3 resource 5", [] { return build_get_request(7, 3, 0, 5); }, msg::GET, 7, 0, 3, {0x01, 0x00, 0x05}},
      {"get resource 300", [] { return build_get_request(7, 0, 0, 300); }, msg::GET, 7, 0, 0,
       {0x01, 0x00, 0xAC, 0x02}},
      {"set resource 300", [] { return build_set_request(7, 2, 0, 300, Bytes{0x07, 0x08}); }, msg::SET, 7, 0, 2,
       {0x01, 0x00, 0x00, 0x2C, 0x01, 0x07, 0x08}},
  };
  for (const auto& c : cases) {
    auto frame = c.build();
    // Must stop the test here, because the lines below dereference the frame.
    ASSERT_TRUE(frame.has_value()) << c.name;
    EXPECT_EQ(frame->header.msg_type, c.type) << c.name;
    EXPECT_EQ(frame->header.session_id, c.session_id) << c.name;
    EXPECT_EQ(frame->header.seq, c.seq) << c.name;
    EXPECT_EQ(frame->header.node_id, c.node_id) << c.name;
    EXPECT_EQ(frame->header.flags, 0) << c.name;
    EXPECT_EQ(frame->header.version, 0x10) << c.name;
    EXPECT_EQ(frame->header.payload_len, c.payload.size()) << c.name;
    EXPECT_EQ(payload_of(*frame), c.payload) << c.name;
  }
}

TEST(RequestBuilders, DiscoveryFrameOnTheWire) {
  auto frame = build_discover_request(1, 0);
  ASSERT_TRUE(frame.has_value());
  // Twenty bytes of framing and two of payload. In the expected bytes the sequence number 1 starts
  // at offset 8, the payload length 2 at offset 16, and the payload 01 00 at offset 18, with two
  // more bytes behind it.
  Bytes out(22);
  ASSERT_EQ(core::encode_frame(*frame, out).value(), 22u);
  EXPECT_EQ(out, (Bytes{0x5A, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0xE3, 0x7A}));
}

TEST(RequestBuilders, PresentDayHeartbeatTakesEightVarintBytes) {
  auto frame = build_heartbeat_request(1, 0, std::uint64_t{1} << 50);
  ASSERT_TRUE(frame.has_value());
  // 2^50 needs 51 bits; seven varint bytes hold only 49, so it takes eight, plus the leading 0x01.
  EXPECT_EQ(frame->header.payload_len, 9);
}

TEST(RequestBuilders, SetValueSizeEdges) {
  struct Case {
    std::size_t value_len;
    bool ok;
  };
  // 1475 bytes of value make the largest payload a device reads (1480); one more is refused up front.
  for (auto [len, ok] : std::vector<Case>{{0, true}, {1475, true}, {1476, false}, {1495, false}, {2044, false}}) {
    auto frame = build_set_request(1, 0, 0, 9, Bytes(len, 0xAB));
    ASSERT_EQ(frame.has_value(), ok) << len;
    if (ok) {
      // Five bytes precede the value in a SET payload, so 1475 gives exactly 1480.
      EXPECT_EQ(frame->header.payload_len, len + 5);
      Bytes wire(frame->payload.size() + core::kFrameOverhead);
      ASSERT_TRUE(core::encode_frame(*frame, wire).has_value());
      EXPECT_TRUE(core::decode_frame(wire).has_value()) << "the device side can read what we send";
    } else {
      EXPECT_EQ(frame.error().kind, ProtocolError::Kind::PayloadTooLarge);
      EXPECT_EQ(frame.error().to_string(),
                "Payload too large: " + std::to_string(len + 5) + " bytes, the device accepts at most 1480");
    }
  }
}

TEST(RequestCounter, WrapsAfter65535) {
  RequestCounter counter(65534);
  // next() hands out the current value before it advances, so the starting number itself is used.
  EXPECT_EQ(counter.next(), 65534);
  EXPECT_EQ(counter.next(), 65535);
  EXPECT_EQ(counter.next(), 0);
}

core::WireFrame reply(std::uint8_t type, Bytes payload) {
  core::WireFrame f;
  f.header.msg_type = type;
  // EXPECT rather than ASSERT, since ASSERT returns without a value and so cannot be used in a
  // function that returns a frame.
  EXPECT_TRUE(core::frame_set_payload(f, payload).has_value());
  return f;
}

TEST(ReplyChecks, TypeStatusAndBody) {
  // The checked body is a view into the frame, which must outlive it.
  const core::WireFrame hello = reply(msg::HELLO_RESP, {0, 0, 0x10, 0xAA});
  auto ok = check_reply(hello, msg::HELLO);
  ASSERT_TRUE(ok.has_value());
  // Three bytes come before the body: a little-endian status and one more byte, here 0x10. Only
  // 0xAA is left.
  EXPECT_EQ(Bytes(ok->begin(), ok->end()), Bytes{0xAA});

  // The temporary frame dies at the end of this statement; that does no harm, as the result holds
  // an error and no view.
  auto wrong_type = check_reply(reply(msg::SET_RESP, {0, 0, 0x10}), msg::HELLO);
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().to_string(), "Unexpected response type: expected 3, got 35");

  EXPECT_EQ(check_reply(reply(msg::HELLO_RESP, {0, 0}), msg::HELLO).error().kind,
            ProtocolError::Kind::DeserializeError);
  EXPECT_EQ(check_reply(reply(msg::SET_RESP, {5, 0, 0x10}), msg::SET).error().to_string(),
            "Device returned error: Timeout (0x0005)");
  // A status code without a meaning of its own, here 0x16, is reported as the internal error
  // 0x0001.
  EXPECT_EQ(check_reply(reply(msg::SET_RESP, {0x16, 0, 0x10}), msg::SET).error().to_string(),
            "Device returned error: Internal error (0x0001)");

  const core::WireFrame got = reply(msg::GET_RESP, {0, 0, 0x10, 0, 0, 0x2A});
  auto value = check_get_reply(got);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(Bytes(value->begin(), value->end()), Bytes{0x2A});
  // A GET reply has two more bytes ahead of its value, so at least five are needed and four are
  // refused.
  EXPECT_EQ(check_get_reply(reply(msg::GET_RESP, {0, 0, 0x10, 0})).error().kind,
            ProtocolError::Kind::DeserializeError);
}

TEST(MessageTypes, Classes) {
  // The counter is an int because a uint8_t would wrap at 255 and never end the loop; it also
  // prints as a number in a failure message.
  for (int t = 0; t < 256; ++t) {
    const auto type = static_cast<std::uint8_t>(t);
    const bool reply = (t <= 0x0F && t % 2 == 1) || t == 0x21 || t == 0x23 || t == 0x31 || t == 0x33 || t == 0x35;
    EXPECT_EQ(msg::is_reply(type), reply) << t;
    EXPECT_EQ(msg::is_stream_traffic(type), t == 0x50 || t == 0x51) << t;
  }
  // The two lists together pin which requests may be sent again and which go out once.
  for (std::uint8_t t : {msg::DISCOVER, msg::HEARTBEAT, msg::TIME_SYNC, msg::TIME_OFFSET}) {
    EXPECT_FALSE(msg::is_retransmitted(t));
  }
  for (std::uint8_t t : {msg::HELLO, msg::DISCONNECT, msg::NODE_TYPES, msg::NODES, msg::GET, msg::SET, msg::PUB,
                         msg::SUB, msg::CANCEL}) {
    EXPECT_TRUE(msg::is_retransmitted(t));
  }
}

}  // namespace
}  // namespace zarn::client
