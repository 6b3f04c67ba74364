/*
 * Checks the builders that turn endpoints, interfaces and flags into a session configuration, and
 * the parser of the scouting address. Results are read back with text(), which gives the JSON5
 * text of a key, so strings keep their quotes, and nothing for a key that was not set. Typed
 * values are checked through settings(). The link lease comes from a process-wide setting, which
 * the tests share.
 */
#include "zarn/client/zenoh/session_config.hpp"

#include <gtest/gtest.h>

#include "zarn/runtime/log.hpp"

namespace zarn::client::zenoh {
namespace {

namespace log = zarn::rt::log;

TEST(SessionConfig, BaseConfiguration) {
  auto c = build_zenoh_session_config(std::vector<std::string>{});
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->text("listen/endpoints"), R"({ router: ["tcp/127.0.0.1:0"], peer: ["tcp/127.0.0.1:0"], client: [] })");
  EXPECT_EQ(c->text("transport/unicast/lowlatency"), "true");
  EXPECT_EQ(c->text("transport/unicast/qos/enabled"), "false");
  EXPECT_EQ(c->text("transport/link/tx/lease"), "3000");
  EXPECT_EQ(c->text("transport/unicast/open_timeout"), "2000");
  EXPECT_EQ(c->text("transport/unicast/accept_timeout"), "2000");
  EXPECT_EQ(c->text("scouting/multicast/interface"), std::nullopt);
  EXPECT_EQ(c->text("mode"), std::nullopt);

  auto with_hosts = build_zenoh_session_config(std::vector<std::string>{"192.168.1.20", "10.0.0.5"});
  EXPECT_EQ(with_hosts->text("scouting/multicast/interface"), R"("192.168.1.20,10.0.0.5")");
}

TEST(SessionConfig, LeaseFollowsTheProcessSetting) {
  // The accessor returns a reference to one value of the whole process. It is put back right after
  // the build, since the base test expects 3000 and may run later in the same process; the built
  // configuration keeps the 6000 it read.
  zenoh_link_lease_ms() = 1500 * 4;
  auto c = build_zenoh_session_config(std::vector<std::string>{});
  zenoh_link_lease_ms() = 3000;
  EXPECT_EQ(c->text("transport/link/tx/lease"), "6000");
  EXPECT_EQ(c->settings().lease_ms, 6000u);
}

TEST(SessionConfig, RouterModeVariants) {
  auto bare = build_router_mode_config(std::nullopt, {}, false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->text("mode"), R"("router")");
  // Without a listen address the key is written as an empty list, while connect/endpoints stays
  // unset when there is nothing to connect to.
  EXPECT_EQ(bare->text("listen/endpoints"), "[]");
  EXPECT_EQ(bare->text("connect/endpoints"), std::nullopt);
  EXPECT_EQ(bare->text("scouting/multicast/enabled"), "false");
  EXPECT_TRUE(bare->settings().listen.empty());

  auto full = build_router_mode_config("tcp/127.0.0.1:0", {"udp/192.168.1.50:7447"}, true);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->text("listen/endpoints"), R"(["tcp/127.0.0.1:0"])");
  EXPECT_EQ(full->text("connect/endpoints"), R"(["udp/192.168.1.50:7447"])");
  EXPECT_EQ(full->text("scouting/multicast/enabled"), "true");
}

TEST(SessionConfig, ListenOffLoopbackIsRefusedWithTheStepText) {
  // Each refusal carries the step that failed, listen, connect or router endpoint, before the
  // reason, so that equal reasons can be told apart.
  auto r = build_router_mode_config("tcp/0.0.0.0:0", {}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Protocol error: Failed to set listen endpoints: listen endpoint is not on loopback (sessions listen on this "
            "host only, for example tcp/127.0.0.1:0): tcp/0.0.0.0:0");
  auto bad_connect = build_router_mode_config(std::nullopt, {"serial/x"}, true);
  EXPECT_EQ(bad_connect.error().to_string(), "Protocol error: Failed to set connect endpoints: unsupported endpoint: serial/x");
  auto bad_router = build_router_connect_config("tcp/nohost", true);
  EXPECT_EQ(bad_router.error().to_string(), "Protocol error: Failed to set router endpoint: unsupported endpoint: tcp/nohost");
}

TEST(SessionConfig, ConnectAndSharingVariants) {
  auto plain = build_router_connect_config(std::nullopt, false);
  EXPECT_EQ(plain->text("connect/endpoints"), std::nullopt);
  EXPECT_EQ(plain->text("mode"), std::nullopt);
  EXPECT_EQ(plain->text("scouting/multicast/enabled"), "false");
  auto one = build_router_connect_config("tcp/127.0.0.1:7447", false);
  EXPECT_EQ(one->text("connect/endpoints"), R"(["tcp/127.0.0.1:7447"])");

  auto sharing = build_sharing_session_config(std::nullopt);
  EXPECT_EQ(sharing->text("scouting/multicast/enabled"), "true");
  EXPECT_EQ(sharing->text("scouting/multicast/autoconnect"), R"(["router"])");
  EXPECT_EQ(sharing->text("scouting/gossip/autoconnect"), R"(["router"])");
}

TEST(SessionConfig, ApplyScoutingAddress) {
  Config c;
  // No address is a success that leaves the key unset.
  ASSERT_TRUE(apply_scouting_address(c, std::nullopt));
  EXPECT_EQ(c.text("scouting/multicast/address"), std::nullopt);
  ASSERT_TRUE(apply_scouting_address(c, "239.255.0.1:7446"));
  EXPECT_EQ(c.text("scouting/multicast/address"), R"("239.255.0.1:7446")");
}

TEST(SessionConfig, ParseScoutingAddress) {
  // The capture is set up before the first call: absent and blank input must give none without a
  // warning, so the record list has to be empty before the bad addresses are tried.
  log::Capture cap;
  EXPECT_EQ(parse_scouting_address("  239.255.0.1:7446 \t"), "239.255.0.1:7446");
  EXPECT_EQ(parse_scouting_address("[ff02::1]:7446"), "[ff02::1]:7446");
  EXPECT_EQ(parse_scouting_address(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_scouting_address("   "), std::nullopt);
  EXPECT_TRUE(cap.records().empty());

  EXPECT_EQ(parse_scouting_address("10.0.0.1:7446"), std::nullopt);
  EXPECT_TRUE(cap.contains(log::Level::Warn, "zarn_client::zenoh::session",
                           "ZARN_ZENOH_SCOUTING_ADDRESS=\"10.0.0.1:7446\" is not a multicast group address; falling back "
                           "to the default multicast scouting address"));
  // These fail in parsing: no port, a host name, plain text. The expected text stops at the
  // opening bracket, so the reason that follows it is not pinned down.
  for (const char* bad : {"239.255.0.1", "localhost:7446", "abc"}) {
    EXPECT_EQ(parse_scouting_address(bad), std::nullopt) << bad;
    EXPECT_TRUE(cap.contains(log::Level::Warn, "zarn_client::zenoh::session",
                             std::string("ZARN_ZENOH_SCOUTING_ADDRESS=\"") + bad + "\" is not a valid ip:port ("))
        << bad;
  }
}

}  // namespace
}  // namespace zarn::client::zenoh
