#include <gtest/gtest.h>

#include <vector>

#include "zarn/client/device/device_info.hpp"
#include "zarn/client/discovery/discover_reply.hpp"

namespace zarn::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A DISCOVER reply body as a device writes it: varint type, 3 fw bytes, varint port, 16 sn bytes, 4 ip bytes.
Bytes body(std::uint8_t type, Bytes fw, std::uint16_t port, std::string sn, Bytes ip) {
  Bytes b{type};
  b.insert(b.end(), fw.begin(), fw.end());
  for (std::uint16_t v = port;; v >>= 7) {
    if (v < 0x80) {
      b.push_back(static_cast<std::uint8_t>(v));
      break;
    }
    b.push_back(static_cast<std::uint8_t>(v | 0x80));
  }
  sn.resize(16, '\0');
  b.insert(b.end(), sn.begin(), sn.end());
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}

TEST(DeviceInfo, FromADiscoverReply) {
  auto r = decode_discover_reply(body(2, {2, 8, 0}, 40000, "ZH2K0001", {127, 0, 0, 1}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(device_info_from(*r), (DeviceInfo{"ZH2K0001", "2.8.0", "zarn-proto", "127.0.0.1", 2, 40000}));

  // No network address: no ip.
  auto usb = decode_discover_reply(body(1, {1, 0, 12}, 0, "AB", {0, 0, 0, 0}));
  ASSERT_TRUE(usb.has_value());
  EXPECT_EQ(device_info_from(*usb), (DeviceInfo{"AB", "1.0.12", "zarn-proto", std::nullopt, 1, 0}));
}

TEST(DeviceInfo, ShortOrBadBodiesAreDeserializeErrors) {
  Bytes b = body(2, {2, 8, 0}, 40000, "ZH2K0001", {127, 0, 0, 1});
  for (std::size_t n : {0u, 1u, 5u, 24u, 25u}) {
    const auto cut = std::span(b).first(std::min(n, b.size() - 1));
    EXPECT_EQ(decode_discover_reply(cut), std::unexpected(core::FrameError::DeserializeError)) << n;
  }
  b.push_back(0xEE);  // trailing bytes are ignored
  EXPECT_TRUE(decode_discover_reply(b).has_value());
}

TEST(DeviceInfo, SerialNumberText) {
  struct Case {
    Bytes sn;
    std::string text;
  };
  const Case cases[] = {
      {Bytes{'A', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "AB"},
      {Bytes(16, 'Z'), std::string(16, 'Z')},  // no NUL at all: taken whole
      {Bytes{'A', 0xFF, 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "A\xEF\xBF\xBD" "B"},
      // A cut multi-byte sequence is one replacement; a NUL inside the text is kept.
      {Bytes{'A', 0xE2, 0x82, 0, 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::string("A\xEF\xBF\xBD\0C", 6)},
      {Bytes{0xC3, 0xA9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(serial_number_text(c.sn), c.text);
}

}  // namespace
}  // namespace zarn::client
