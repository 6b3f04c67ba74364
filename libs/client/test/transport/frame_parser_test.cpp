#include "zarn/client/transport/frame_parser.hpp"

#include "support.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::test {
namespace {

namespace log = rt::log;

// A header alone: magic, a valid version and the given payload length, as a false start looks.
Bytes false_header(std::uint16_t payload_len) {
  core::WireFrameHeader h;
  h.payload_len = payload_len;
  Bytes out(core::kFrameHeaderLen);
  EXPECT_TRUE(core::write_frame_header(h, out).has_value());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FrameParser, OverflowDropsTheOldestBytes) {
  FrameParser p;
  log::Capture cap;
  p.push(Bytes(65'000, 0x00));
  p.push(Bytes(1'000, 0x01));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kUsb,
                           "Frame parser buffer overflow, discarding old data. buffer=65000, new=1000"));
  EXPECT_EQ(p.buffered(), FrameParser::kMaxSize);

  // More new bytes than the bound: only their last kMaxSize stay; a frame at the very end survives.
  const Bytes frame = discover_request();
  p.push(cat({Bytes(70'000, 0x02), frame}));
  EXPECT_EQ(p.buffered(), FrameParser::kMaxSize);
  EXPECT_EQ(cap.count(log::Level::Warn, kUsb, "buffer overflow"), 2u);
  EXPECT_EQ(p.next_frame(), frame);
}

TEST(FrameParser, BytesWithoutMagicWaitUntilAMagicByteComes) {
  FrameParser p;
  p.push(Bytes(100, 0x11));
  EXPECT_FALSE(p.next_frame());
  EXPECT_EQ(p.buffered(), 100u);
  const Bytes frame = discover_request();
  p.push(frame);
  EXPECT_EQ(p.next_frame(), frame);
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(FrameParser, TheLargestFrameWaitsForAllItsBytes) {
  FrameParser p;
  p.push(false_header(1480));
  p.push(Bytes(1000, 0x00));
  EXPECT_FALSE(p.next_frame());
  EXPECT_EQ(p.buffered(), 1018u);
}

// A false 0x5A whose header looks plausible must not swallow the real frame behind it.
TEST(FrameParser, AFalseStartNeverHidesARealFrame) {
  const Bytes frame = discover_request(5);
  ASSERT_GT(frame.size(), core::kFrameOverhead);
  Bytes bad_crc = frame;
  bad_crc[frame.size() - 1] ^= 0xFF;
  struct Case {
    const char* name;
    Bytes stream;
  };
  const std::vector<Case> cases = {
      {"announces fewer bytes than follow", cat({false_header(4), frame})},
      {"announces more bytes than follow", cat({false_header(900), frame})},
      {"bad version nibble", cat({Bytes{0x5A, 0x20}, frame})},
      {"too large", cat({false_header(1481), frame})},
      {"a frame whose CRC is wrong", cat({bad_crc, frame})},
  };
  for (const auto& c : cases) {
    FrameParser p;
    log::Capture cap;
    p.push(c.stream);
    EXPECT_EQ(p.next_frame(), frame) << c.name;
    EXPECT_FALSE(p.next_frame()) << c.name;
    EXPECT_EQ(cap.count(log::Level::Warn, kUsb, "Frame too large: 1501 bytes (max=1500), skipping"),
              std::string_view(c.name) == "too large" ? 1u : 0u)
        << c.name;
  }
}

}  // namespace
}  // namespace zarn::client::test
