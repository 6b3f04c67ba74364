/*
 * Pins the text of the keys that name a device's resources, and the parsing that takes a serial or
 * a node priority back out of such a key. Builders are compared as whole strings, so a changed
 * separator or "@" chunk fails here. Parsers return an optional: a key of another shape gives no
 * value instead of a partial one.
 */
#include "zarn/client/zenoh/keys.hpp"

#include <gtest/gtest.h>

namespace zarn::client::zenoh {
namespace {

TEST(Keys, SanitizeReplacesDotsOnly) {
  EXPECT_EQ(sanitize_key_segment("AB.12.3"), "AB_12_3");
  EXPECT_EQ(sanitize_key_segment("AB123"), "AB123");
  EXPECT_EQ(sanitize_key_segment("a/b*c"), "a/b*c");
}

TEST(Keys, Formatters) {
  // None, one or two leading slashes all end as the single separator after the serial.
  for (const char* path : {"/rate/request", "//rate/request", "rate/request"})
    EXPECT_EQ(resource_key_expr("X", path), "zarn/X/rate/request") << path;
  EXPECT_EQ(capability_key_expr("X"), "zarn/X/@capability");
  EXPECT_EQ(alive_key_expr("X"), "zarn/X/@alive");
  EXPECT_EQ(time_sync_key_expr("X"), "zarn/X/@time_sync");
  EXPECT_EQ(status_key_expr("X"), "zarn/X/@status");
  EXPECT_EQ(node_scan_key_expr("X"), "zarn/X/@node/*");
  EXPECT_EQ(node_key_expr("X", 0), "zarn/X/@node/0");
  EXPECT_EQ(node_key_expr("X", 4294967295u), "zarn/X/@node/4294967295");
}

TEST(Keys, SerialFromAliveKey) {
  EXPECT_EQ(serial_from_alive_key("zarn/ABC/@alive"), "ABC");
  // An empty serial is still a match: the result holds "", which differs from the empty optional
  // below.
  EXPECT_EQ(serial_from_alive_key("zarn//@alive"), "");
  for (const char* k : {"zarn/ABC/@alive/x", "zarn/A/B/@alive", "other/ABC/@alive", "zarn/ABC/@Alive"})
    EXPECT_FALSE(serial_from_alive_key(k)) << k;
}

TEST(Keys, NodePriorityFromKey) {
  EXPECT_EQ(node_priority_from_key("zarn/X/@node/7"), 7u);
  // One leading plus is accepted, but not a plus without digits. 4294967296 is one past 32 bits
  // and is refused, not wrapped to 0.
  EXPECT_EQ(node_priority_from_key("zarn/X/@node/+7"), 7u);
  EXPECT_EQ(node_priority_from_key("zarn/X/@node/4294967295"), 4294967295u);
  for (const char* k : {"zarn/X/@node/-1", "zarn/X/@node/4294967296", "zarn/X/@node/", "zarn/X/@node/7/8",
                        "zarn/X/@node/+", "zarn/X/@nodes/7"})
    EXPECT_FALSE(node_priority_from_key(k)) << k;
}

TEST(Keys, DefaultZenohUdpEndpoint) {
  // The port counts as a number, so "07447" and "+7447" both equal 7447.
  for (const char* e : {"192.168.1.5:7447", "udp/192.168.1.5:7447", "udp/[fe80::1]:7447", "10.0.0.2:07447", "h:+7447"})
    EXPECT_TRUE(is_default_zenoh_udp_endpoint(e)) << e;
  for (const char* e : {"tcp/192.168.1.5:7447", "192.168.1.5:7448", "192.168.1.5", "192.168.1.5:", "h:77447",
                        "udp/a/b:7447", "udp/udp/192.168.1.5:7447"})
    EXPECT_FALSE(is_default_zenoh_udp_endpoint(e)) << e;
  EXPECT_FALSE(is_default_zenoh_udp_endpoint(std::nullopt));
}

TEST(Keys, TransportKindTexts) {
  EXPECT_EQ(to_string(TransportKind::Usb), "USB");
  EXPECT_EQ(to_string(TransportKind::Udp), "UDP");
  EXPECT_EQ(to_string(TransportKind::Zenoh), "Zenoh");
  EXPECT_EQ(to_string(TransportKind::CppNative), "CppNative");
}

}  // namespace
}  // namespace zarn::client::zenoh
