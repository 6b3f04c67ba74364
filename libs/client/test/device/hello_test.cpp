/*
 * Hands raw reply bytes to read_hello_reply, with no connection behind it, and checks the grant or
 * the exact error and warning that come back. The tests fix the order of the checks: a refusing
 * status is reported before the version is judged, and a good status still needs a compatible
 * version and a whole body.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zarn/client/device/hello.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace log = rt::log;
constexpr const char* kDevice = "zarn_client::device";

// Status (LE), version, then session 0x12345678, 100 ms, count 3 and a u64 of 5.
Bytes reply(std::uint16_t status, std::uint8_t version) {
  // The session id is a varint, seven bits per byte with the lowest first: 0x12345678 splits into
  // 78 2C 51 11 01, and the high bit set on all but the last byte gives F8 AC D1 91 01. The values
  // 100, 3 and 5 fit in one byte each.
  return {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8), version, 0xF8, 0xAC, 0xD1,
          0x91, 0x01, 0x64, 0x03, 0x05};
}

TEST(HelloReply, GrantsTheSession) {
  auto g = read_hello_reply(reply(0, 0x01), false);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, (HelloGrant{0x12345678, 100, 3, 5}));
}

TEST(HelloReply, VersionCheckOnTheMajorNibble) {
  struct Case {
    // Only the high nibble counts: 0x0F is major 0 and passes, 0x10 is major 1 and is refused.
    std::uint8_t version;
    const char* warning;  // null: accepted
  };
  const Case cases[] = {
      {0x01, nullptr},
      {0x0F, nullptr},
      {0x10, "HELLO response rejected: incompatible protocol version, device=0x10 (major=1), sdk=0x01 (major=0)"},
      {0x21, "HELLO response rejected: incompatible protocol version, device=0x21 (major=2), sdk=0x01 (major=0)"},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    auto g = read_hello_reply(reply(0, c.version), false);
    EXPECT_EQ(g.has_value(), c.warning == nullptr);
    if (c.warning) {
      EXPECT_EQ(g.error(), ClientError(ProtocolError::incompatible_version(c.version, 0x01)));
      EXPECT_TRUE(cap.contains(log::Level::Warn, kDevice, c.warning));
    } else {
      EXPECT_TRUE(cap.records().empty());
    }
  }
}

TEST(HelloReply, RefusalsByStatusAndResend) {
  const char* resend_warning =
      "HELLO retransmission rejected with SessionAlreadyExists; the first HELLO_RESP was lost, reporting connection "
      "timeout";
  struct Case {
    std::uint16_t status;
    // Changes the result for status 19 alone: after a resend it becomes a connection time-out,
    // while status 12 stays DeviceBusy.
    bool retransmitted;
    ClientError error;
    bool warns;
  };
  const Case cases[] = {
      {19, false, ProtocolError::server_error(core::StatusCode::SessionAlreadyExists), false},
      {19, true, ClientError::of(ClientError::Kind::ConnectionTimeout), true},
      {12, true, ProtocolError::server_error(core::StatusCode::DeviceBusy), false},
      {48, false, ProtocolError::server_error(core::StatusCode::InternalError), false},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    // The status is looked at before the version: a refusal from a newer device is still a refusal.
    auto g = read_hello_reply(reply(c.status, 0x21), c.retransmitted);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), c.error) << c.status;
    EXPECT_EQ(cap.contains(log::Level::Warn, kDevice, resend_warning), c.warns);
  }
}

TEST(HelloReply, ShortHeadOrBodyIsADeserializeError) {
  const ClientError deserialize = ProtocolError::deserialize_error();
  EXPECT_EQ(read_hello_reply(Bytes{0, 0}, false).error(), deserialize);
  // The head of three bytes is whole here, but no body follows.
  EXPECT_EQ(read_hello_reply(Bytes{0, 0, 1}, false).error(), deserialize);
  Bytes cut = reply(0, 1);
  // Drops the 0x05, the single byte of the last field, so everything before it still reads well.
  cut.pop_back();
  EXPECT_EQ(read_hello_reply(cut, false).error(), deserialize);
}

}  // namespace
}  // namespace zarn::client
