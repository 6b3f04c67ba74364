/*
 * Checks how frames are built, sealed and refused. A frame is an 18-byte header, the payload and a
 * two-byte CRC, with the payload length at offsets 16 and 17 and both numbers stored low byte
 * first. Most tests fill a frame through frame_set_payload, turn it into bytes with frame_wire and
 * read it back with decode_frame. The bad inputs start from kDiscoveryFrame, which is copied
 * before a byte is changed, or from a buffer built by hand.
 */
#include "zarn/core/frame.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string_view>
#include <vector>

namespace zarn::core {
namespace frame_test {  // its own names in the unity unit it shares
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The discovery request with seq 1: the worked frame of the wire protocol.
const Bytes kDiscoveryFrame = {0x5A, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0xE3, 0x7A};

// Takes the frame by value because encode_frame writes the payload length into the header it is
// given. The buffer is sized exactly, payload plus kFrameOverhead.
Bytes frame_wire(WireFrame frame) {
  Bytes out(frame.payload.size() + kFrameOverhead);
  auto n = encode_frame(frame, out);
  EXPECT_TRUE(n.has_value());
  return out;
}

TEST(FrameCrc, WorkedValues) {
  EXPECT_EQ(crc16_ccitt_false(ascii("123456789")), 0x29B1);

  // The frame form: the digits followed by a two-byte CRC slot, which is summed as zeros whatever it holds.
  Bytes with_slot = ascii("123456789");
  // The slot is filled with nonzero bytes so that a CRC which summed them as they stand would
  // differ from the zeroed form below.
  with_slot.insert(with_slot.end(), {0xAB, 0xCD});
  EXPECT_EQ(frame_crc16(with_slot, with_slot.size()), 0x0B84);
  Bytes zeroed = ascii("123456789");
  zeroed.insert(zeroed.end(), {0, 0});
  EXPECT_EQ(crc16_ccitt_false(zeroed), 0x0B84);
}

// An input too short to hold the two-byte CRC slot gives 0 and is not read as a frame.
TEST(FrameCrc, ShortInputsAreZero) {
  Bytes one{0x42};
  EXPECT_EQ(frame_crc16(one, 0), 0);
  EXPECT_EQ(frame_crc16(one, 1), 0);
}

TEST(FrameCodec, DiscoveryFrameWorkedBytes) {
  // Besides the payload just seq is set, so the magic 0x5A and version 0x10 in the expected bytes
  // come from the header's defaults.
  WireFrame frame;
  frame.header.seq = 1;
  ASSERT_TRUE(frame_set_payload(frame, Bytes{0x01, 0x00}));
  EXPECT_EQ(frame_wire(frame), kDiscoveryFrame);

  auto decoded = decode_frame(kDiscoveryFrame);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header.seq, 1u);
  EXPECT_EQ(decoded->header.payload_len, 2);
  EXPECT_EQ(decoded->payload.view().size(), 2u);
  EXPECT_EQ(decoded->payload[0], 0x01);
}

// One refused input; the name appears in the failure message to tell the rows apart.
struct BadInput {
  const char* name;
  Bytes bytes;
  FrameError expected;
};

// Builds a buffer with a valid magic and version and the declared length, independent of its real
// size. 1481 is 0x05C9, stored as 0xC9 0x05. The CRC is left at zero.
Bytes with_payload_len(std::uint16_t len, std::size_t total) {
  Bytes b(total, 0);
  b[0] = 0x5A;
  b[1] = 0x10;
  b[16] = static_cast<std::uint8_t>(len);
  b[17] = static_cast<std::uint8_t>(len >> 8);
  return b;
}

// The by-value parameter keeps the shared frame intact and lets calls be nested to break two
// fields at once.
Bytes patched(Bytes b, std::size_t at, std::uint8_t v) {
  b[at] = v;
  return b;
}

TEST(FrameCodec, MalformedInputsInOrderOfChecks) {
  // Inputs that break several rules show which check comes first. 17 bytes of 0x5A also have a bad
  // version but count as too short. A declared 1481 is insufficient data while the bytes are
  // absent, and too large once all 1481 + 20 = 1501 are there.
  const std::vector<BadInput> cases = {
      {"17 bytes", Bytes(17, 0x5A), FrameError::InsufficientData},
      {"empty", Bytes{}, FrameError::InsufficientData},
      {"wrong magic", patched(kDiscoveryFrame, 0, 0x5B), FrameError::InvalidMagic},
      {"wrong magic beats version", patched(patched(kDiscoveryFrame, 0, 0), 1, 0x20), FrameError::InvalidMagic},
      {"version 0x20", patched(kDiscoveryFrame, 1, 0x20), FrameError::UnsupportedVersion},
      {"version 0x00", patched(kDiscoveryFrame, 1, 0x00), FrameError::UnsupportedVersion},
      {"payload cut short", Bytes(kDiscoveryFrame.begin(), kDiscoveryFrame.end() - 1), FrameError::InsufficientData},
      {"1481 declared, 100 present", with_payload_len(1481, 100), FrameError::InsufficientData},
      {"1481 declared, 1501 present", with_payload_len(1481, 1501), FrameError::PayloadTooLarge},
      {"crc byte flipped", patched(kDiscoveryFrame, 20, 0xE2), FrameError::ChecksumError},
      {"payload byte flipped", patched(kDiscoveryFrame, 18, 0x03), FrameError::ChecksumError},
  };
  for (const auto& c : cases) {
    auto r = decode_frame(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": got " << debug_name(r.error());
  }
}

TEST(FrameCodec, VersionLowNibbleIgnoredAndKept) {
  Bytes b = kDiscoveryFrame;
  // Just the high nibble, 1, selects the version; the low nibble may hold anything and is returned
  // as received.
  b[1] = 0x1F;
  // Re-seal the CRC over the changed header.
  const std::uint16_t crc = frame_crc16(b, b.size());
  b[20] = static_cast<std::uint8_t>(crc);
  b[21] = static_cast<std::uint8_t>(crc >> 8);
  auto r = decode_frame(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.version, 0x1F);
}

// Tries all 22 * 8 = 176 single-bit changes, including those in the CRC itself.
TEST(FrameCodec, EveryBitFlipIsCaught) {
  for (std::size_t byte = 0; byte < kDiscoveryFrame.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes b = kDiscoveryFrame;
      b[byte] ^= static_cast<std::uint8_t>(1 << bit);
      auto r = decode_frame(b);
      // These four flips pass the version check, so the checksum is what must refuse them, and the
      // exact error is tested.
      if (byte == 1 && bit < 4) {
        // The version's low nibble is not checked, but it is covered by the CRC.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), FrameError::ChecksumError);
        continue;
      }
      EXPECT_FALSE(r.has_value()) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST(FrameCodec, RoundTripKeepsFlagsAndReservedBytes) {
  WireFrame frame;
  frame.header.msg_type = 0x21;
  frame.header.flags = 0x81;
  frame.header.session_id = 0xDEADBEEF;
  frame.header.seq = 0xFFFFFFFF;
  frame.header.reserved0 = 0x12;
  frame.header.reserved1 = 0x34;
  frame.header.node_id = 0xBEEF;
  Bytes payload(300);
  // The values wrap at 256, so the 300 bytes run from 0 to 255 and then from 0 to 43.
  std::iota(payload.begin(), payload.end(), 0);
  ASSERT_TRUE(frame_set_payload(frame, payload));
  const Bytes wire = frame_wire(frame);

  Bytes with_trailer = wire;
  // Extra bytes after the frame must not disturb decoding: the end is found from the declared
  // length, not from the buffer's size.
  with_trailer.insert(with_trailer.end(), {0xFF, 0xEE, 0xDD});
  auto decoded = decode_frame(with_trailer);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, frame);
  EXPECT_EQ(frame_wire(*decoded), wire);
}

// The upper limit itself is accepted; one byte more is refused, as the 1481 rows above show.
TEST(FrameCodec, LargestWirePayloadDecodes) {
  WireFrame frame;
  ASSERT_TRUE(frame_set_payload(frame, Bytes(kMaxWirePayload, 0x55)));
  const Bytes wire = frame_wire(frame);
  EXPECT_EQ(wire.size(), kMaxFrameLen);
  EXPECT_TRUE(decode_frame(wire).has_value());
}

// The in-memory capacity is larger than the wire limit and the writer does not enforce that limit,
// so a frame that encodes without error can still be refused by the reader.
TEST(FrameCodec, OversizePayloadEncodesButIsRejectedOnRead) {
  WireFrame frame;
  ASSERT_TRUE(frame_set_payload(frame, Bytes(kFramePayloadCapacity, 0x11)));
  const Bytes wire = frame_wire(frame);
  EXPECT_EQ(wire.size(), kFramePayloadCapacity + kFrameOverhead);
  auto r = decode_frame(wire);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FrameError::PayloadTooLarge);
}

TEST(FrameCodec, EncodeBufferEdges) {
  WireFrame frame;
  ASSERT_TRUE(frame_set_payload(frame, Bytes(10, 0x01)));
  frame.header.payload_len = 999;  // overwritten by the writer

  // 10 payload bytes and 20 of overhead fill the buffer exactly.
  Bytes exact(30, 0xEE);
  auto n = encode_frame(frame, exact);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 30u);
  // The corrected length is written back into the caller's frame, not just into the bytes.
  EXPECT_EQ(frame.header.payload_len, 10);

  Bytes short_by_one(29, 0xEE);
  auto r = encode_frame(frame, short_by_one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FrameError::BufferTooSmall);
  EXPECT_EQ(short_by_one, Bytes(29, 0xEE)) << "a failed encode writes nothing";

  Bytes roomy(40, 0xEE);
  ASSERT_TRUE(encode_frame(frame, roomy).has_value());
  EXPECT_EQ(roomy[35], 0xEE) << "bytes past the frame are left untouched";

  // One byte less than the 18 the header needs.
  std::array<std::uint8_t, 17> tiny{};
  EXPECT_EQ(write_frame_header(frame.header, tiny).error(), FrameError::BufferTooSmall);
}

// The two writers fail differently: a refused set empties the payload, while a refused append
// keeps what was there.
TEST(FramePayload, SetAndAppendBounds) {
  WireFrame frame;
  ASSERT_TRUE(frame_set_payload(frame, Bytes(5, 1)));
  auto too_big = frame_set_payload(frame, Bytes(kFramePayloadCapacity + 1, 2));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), FrameError::PayloadTooLarge);
  EXPECT_TRUE(frame.payload.empty()) << "a failed set leaves an empty payload";

  // 1490 + 10 reaches the capacity of 1500 exactly, so a single further byte must fail.
  ASSERT_TRUE(frame_set_payload(frame, Bytes(1490, 3)));
  ASSERT_TRUE(frame_append_payload(frame, Bytes(10, 4)));
  EXPECT_EQ(frame.header.payload_len, 1500);
  auto over = frame_append_payload(frame, Bytes(1, 5));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(frame.payload.size(), 1500u) << "a failed append changes nothing";

  // The small frame follows the same rules with a capacity of 64: 60 + 4 fills it, and it encodes
  // to 64 + 20 = 84 bytes.
  SmallWireFrame small;
  ASSERT_TRUE(frame_set_payload(small, Bytes(60, 1)));
  EXPECT_TRUE(frame_append_payload(small, Bytes(4, 2)).has_value());
  EXPECT_FALSE(frame_append_payload(small, Bytes(1, 2)).has_value());
  Bytes out(small.payload.size() + kFrameOverhead);
  EXPECT_EQ(encode_frame(small, out).value(), 84u);
  EXPECT_FALSE(frame_set_payload(small, Bytes(65, 1)).has_value());
  EXPECT_TRUE(small.payload.empty());
}

// to_string gives the readable sentence, debug_name the bare enumerator.
TEST(FrameError, TextsAndNames) {
  const std::vector<std::pair<FrameError, std::string_view>> texts = {
      {FrameError::BufferTooSmall, "Buffer too small"},
      {FrameError::InsufficientData, "Insufficient data"},
      {FrameError::InvalidMagic, "Invalid magic number"},
      {FrameError::UnsupportedVersion, "Unsupported protocol version"},
      {FrameError::ChecksumError, "Checksum error"},
      {FrameError::PayloadTooLarge, "Payload too large"},
      {FrameError::SerializeError, "Serialization error"},
      {FrameError::DeserializeError, "Deserialization error"},
  };
  for (auto [e, text] : texts) EXPECT_EQ(to_string(e), text);
  EXPECT_EQ(debug_name(FrameError::ChecksumError), "ChecksumError");
}

}  // namespace
}  // namespace frame_test
}  // namespace zarn::core
