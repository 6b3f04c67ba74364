/*
 * Pins the byte layouts of requests, replies, stream prefixes and capability records by comparing
 * them with literal bytes, so that a change to the wire form fails here even if writer and reader
 * still agree with each other. Two encodings meet in these tests: postcard, where integers take a
 * variable number of bytes, and fixed little-endian prefixes, where a value starts at a known
 * offset. A reply begins with a three-byte status prefix; its body follows at offset 3, or, for a
 * GET, a two-byte resource id and then the value at offset 5. The tests share no state and can run
 * in any order.
 */
#include "zarn/core/payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/core/capability_page.hpp"
#include "zarn/core/status.hpp"

namespace zarn::core {
namespace payload_test {  // its own names in the unity unit it shares
namespace {

using Bytes = std::vector<std::uint8_t>;

// The same descriptor has two wire forms. In postcard the id 300 is a varint: its low seven bits,
// 0x2C, with the continuation bit make 0xAC, and 300 >> 7 gives 0x02. In the fixed form it is the
// last two bytes, 0x2C 0x01, low byte first.
TEST(RequestDescriptor, GetAndSetGoldenPayloads) {
  const RequestDescriptor get300{.kind = 1, .reserved = 0, .resource_id = 300};
  std::array<std::uint8_t, 16> buf{};
  auto n = encode_postcard(get300, buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), (Bytes{0x01, 0x00, 0xAC, 0x02}));
  EXPECT_EQ(decode_postcard<RequestDescriptor>(Bytes{0x01, 0x00, 0xAC, 0x02}), get300);

  // The resource id takes one varint byte below 128, two up to 16383, three above.
  for (auto [id, len] : {std::pair{127, 3u}, {128, 4u}, {16383, 4u}, {16384, 5u}}) {
    EXPECT_EQ(encode_postcard(RequestDescriptor{.resource_id = static_cast<std::uint16_t>(id)}, buf), len) << id;
  }

  // SET: the fixed 5-byte form, then the value bytes.
  Bytes set(7);
  // The returned length is also the offset at which the caller puts the value.
  ASSERT_EQ(write_request_descriptor(get300, set), 5u);
  set[5] = 0x07;
  set[6] = 0x08;
  EXPECT_EQ(set, (Bytes{0x01, 0x00, 0x00, 0x2C, 0x01, 0x07, 0x08}));

  std::array<std::uint8_t, 4> short_buf{0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(write_request_descriptor(get300, short_buf), std::unexpected(FrameError::BufferTooSmall));
  // The size is checked before anything is written, so the first byte still holds its filler after
  // the refusal.
  EXPECT_EQ(short_buf[0], 0xAA);
}

TEST(ReplyPrefix, StatusAndGetForms) {
  // Two ways to read the same prefix: one answers a short reply with an empty optional, the other
  // with an error that can be passed on.
  EXPECT_EQ(parse_reply_status(Bytes{0x05, 0x00}), std::nullopt);
  EXPECT_EQ(reply_status(Bytes{0x05, 0x00}), std::unexpected(FrameError::DeserializeError));
  auto s = parse_reply_status(Bytes{0x05, 0x00, 0x01});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (ReplyStatus{5, 1}));
  EXPECT_EQ(to_string(status_code_from_u16(s->status)), "Timeout");

  // A GET reply shorter than 5 bytes has no prefix, even with a failure status.
  EXPECT_EQ(parse_get_reply_prefix(Bytes{0x00, 0x00, 0x01}), std::nullopt);
  EXPECT_EQ(parse_get_reply_prefix(Bytes{0x03, 0x00, 0x01, 0x00}), std::nullopt);
  const Bytes get = {0x00, 0x00, 0x01, 0x34, 0x12, 0x2A};
  // The id bytes 0x34 0x12 read low byte first as 0x1234, and what is left from offset 5 on is the
  // value. A reply of exactly five bytes is complete and has an empty value.
  EXPECT_EQ(parse_get_reply_prefix(get), (GetReplyPrefix{0, 1, 0x1234}));
  EXPECT_EQ(Bytes(get_reply_value(get).begin(), get_reply_value(get).end()), Bytes{0x2A});
  EXPECT_TRUE(get_reply_value(Bytes{0x00, 0x00, 0x01, 0x00, 0x00}).empty());
}

TEST(StatusCode, TextsAndConversion) {
  const std::vector<std::pair<std::uint16_t, std::string_view>> cases = {
      {0, "Success"},           {1, "Internal error"},     {6, "Unsupported version"},
      {12, "Device busy"},      {13, "Serialization failed"}, {16, "Invalid magic number"},
      {21, "Node offline"},     {22, "Internal error"},    {0xFFFF, "Internal error"},
  };
  // Code 21 still has its own text, while 22 and 0xFFFF fall back to the internal error. After the
  // conversion an unknown code can no longer be told from a real 1, so log the raw number if it
  // matters.
  for (auto [raw, text] : cases) EXPECT_EQ(to_string(status_code_from_u16(raw)), text) << raw;
  EXPECT_EQ(debug_name(StatusCode::SessionAlreadyExists), "SessionAlreadyExists");
  EXPECT_EQ(status_code_from_u16(22), StatusCode::InternalError);
}

TEST(ReplyBody, DecodesFromOffsetThree) {
  EXPECT_EQ(decode_reply_body<std::uint16_t>(Bytes{0x00, 0x00}), std::unexpected(FrameError::BufferTooSmall));
  // Three bytes hold the full prefix, so the fault moves from the buffer size to the body, which
  // has no bytes to decode. In the next line the byte after the varint for 300 is ignored.
  EXPECT_EQ(decode_reply_body<std::uint16_t>(Bytes{0x00, 0x00, 0x01}), std::unexpected(FrameError::DeserializeError));
  EXPECT_EQ(decode_reply_body<std::uint16_t>(Bytes{0x00, 0x00, 0x01, 0xAC, 0x02, 0x99}), 300);
  // The status is the caller's business: a failure status still decodes its body.
  EXPECT_EQ(decode_reply_body<std::uint8_t>(Bytes{0x03, 0x00, 0x01, 0x07}), 7);
}

TEST(StreamPrefix, FixedTenBytes) {
  Bytes out(12, 0xEE);
  ASSERT_EQ(write_stream_prefix({.stream_id = 0x0102, .timestamp = 0x1122334455667788}, out), 10u);
  // The id comes first and then the timestamp, both low byte first. The two filler bytes at the
  // end show that nothing past the returned length is touched.
  EXPECT_EQ(out, (Bytes{0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xEE, 0xEE}));
  Bytes short_out(9);
  EXPECT_EQ(write_stream_prefix({}, short_out), std::unexpected(FrameError::BufferTooSmall));
}

TEST(FragmentCount, RoundsUpAndNeverWraps) {
  // An empty payload still takes one fragment, so that there is something to send.
  EXPECT_EQ(fragment_count(0, 1400), 1);
  EXPECT_EQ(fragment_count(1400, 1400), 1);
  EXPECT_EQ(fragment_count(1401, 1400), 2);
  EXPECT_EQ(fragment_count(64 * 1400, 1400), 64);
  // 65537 pieces would wrap to 1 in 16 bits: the count saturates so the fragmenter refuses it.
  EXPECT_EQ(fragment_count(65537 * 1400, 1400), 65535);
  // A piece size of zero gives the same ceiling instead of a division by zero.
  EXPECT_EQ(fragment_count(10, 0), 65535);
}

TEST(DiscoveredAddress, DottedDecimalAndPort) {
  EXPECT_EQ(format_discovered_address({192, 168, 1, 20}, 50001), "192.168.1.20:50001");
  // Port 0 cannot be connected to, so it gives no address text.
  EXPECT_EQ(format_discovered_address({192, 168, 1, 20}, 0), std::nullopt);
}

TEST(CapabilityRecords, CreateAndWireForm) {
  auto info = ResourceInfo::create(300, "joint/states", 5, 330, 2);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->path.view(), "joint/states");
  EXPECT_EQ(info->internal, 0);
  Bytes wire;
  serialize_postcard(*info, wire);
  Bytes expected = {0xAC, 0x02, 12};
  expected.insert(expected.end(), {'j', 'o', 'i', 'n', 't', '/', 's', 't', 'a', 't', 'e', 's'});
  // 330 takes two bytes, 0xCA 0x02. The final 0x00 is the internal field, which create() does not
  // take and leaves at 0, but which is still sent.
  expected.insert(expected.end(), {0x05, 0xCA, 0x02, 0x02, 0x00});
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(deserialize_postcard<ResourceInfo>(wire), *info);

  auto node = NodeInfo::create(7, 2, "hand");
  ASSERT_TRUE(node.has_value());
  // The serializer appends, so the buffer must be emptied before it is used for the second record.
  wire.clear();
  serialize_postcard(*node, wire);
  EXPECT_EQ(wire, (Bytes{0x07, 0x02, 0x04, 'h', 'a', 'n', 'd'}));
  EXPECT_EQ(deserialize_postcard<NodeInfo>(wire), *node);
}

TEST(CapabilityRecords, OverlongTextsFailInsteadOfEmptying) {
  const std::string path32(32, 'p'), path33(33, 'p');
  EXPECT_TRUE(ResourceInfo::create(1, path32, 0, 0, 0).has_value());
  auto too_long = ResourceInfo::create(1, path33, 0, 0, 0);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "ResourceInfo path '" + path33 + "' is 33 bytes long; at most 32 fit");

  ResourceInfo info;
  ASSERT_TRUE(info.set_path("kept").has_value());
  EXPECT_FALSE(info.set_path(path33).has_value());
  // A refused set_path keeps the earlier path, neither cut short nor emptied.
  EXPECT_EQ(info.path.view(), "kept");

  const std::string name24(24, 'n'), name25(25, 'n');
  EXPECT_TRUE(NodeInfo::create(1, 1, name24).has_value());
  auto long_name = NodeInfo::create(1, 1, name25);
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error().message(), "NodeInfo name '" + name25 + "' is 25 bytes long; at most 24 fit");

  // A page whose text breaks the bound does not decode.
  Bytes wire = {0x01, 0x01, 25};
  wire.insert(wire.end(), name25.begin(), name25.end());
  auto decoded = deserialize_postcard<NodeInfo>(wire);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind, PostcardErrorKind::DeserializeTextTooLong);
}

}  // namespace
}  // namespace payload_test
}  // namespace zarn::core
