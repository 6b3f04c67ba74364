#include "zarn/client/zenoh/config.hpp"

#include <gtest/gtest.h>

namespace zarn::client::zenoh {
namespace {

TEST(Config, DefaultsArePeerWithScoutingOnLoopback) {
  auto s = Config{}.settings();
  EXPECT_EQ(s.mode, WhatAmI::Peer);
  EXPECT_TRUE(s.scouting);
  ASSERT_EQ(s.listen.size(), 1u);
  EXPECT_EQ(s.listen[0].text(), "tcp/127.0.0.1:0");
  EXPECT_TRUE(s.connect.empty());
  EXPECT_EQ(s.autoconnect, (std::vector<WhatAmI>{WhatAmI::Router, WhatAmI::Peer}));
}

TEST(Config, InsertedTextsAreKeptAndRead) {
  Config c;
  ASSERT_TRUE(c.insert_json5("mode", R"("router")"));
  ASSERT_TRUE(c.insert_json5("listen/endpoints", R"({ router: ["tcp/127.0.0.1:0", "unix/x.sock"], peer: [], client: [] })"));
  ASSERT_TRUE(c.insert_json5("connect/endpoints", R"(["tcp/[::1]:7000","udp/192.168.1.50:7447",])"));
  ASSERT_TRUE(c.insert_json5("transport/link/tx/lease", "3000"));
  ASSERT_TRUE(c.insert_json5("scouting/multicast/enabled", "false"));
  ASSERT_TRUE(c.insert_json5("scouting/multicast/autoconnect", R"(['router'])"));
  EXPECT_EQ(c.text("mode"), R"("router")");
  EXPECT_EQ(c.text("transport/unicast/lowlatency"), std::nullopt);
  auto s = c.settings();
  EXPECT_EQ(s.mode, WhatAmI::Router);
  ASSERT_EQ(s.listen.size(), 2u);
  EXPECT_EQ(s.listen[1].path, "x.sock");
  ASSERT_EQ(s.connect.size(), 2u);
  EXPECT_EQ(s.connect[0].host, "::1");
  EXPECT_EQ(s.connect[0].port, 7000);
  EXPECT_EQ(s.connect[1].protocol, Endpoint::Protocol::Udp);
  EXPECT_EQ(s.lease_ms, 3000u);
  EXPECT_FALSE(s.scouting);
  EXPECT_EQ(s.autoconnect, std::vector<WhatAmI>{WhatAmI::Router});
}

TEST(Config, RefusalsNameTheBadInput) {
  struct Case {
    const char* key;
    const char* value;
    Error::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"no/such/key", "1", Error::Kind::UnknownConfigKey, "unknown configuration key: no/such/key"},
      {"mode", R"("server")", Error::Kind::InvalidConfigValue,
       R"(invalid configuration value: mode = "server" (server: not a mode: router, peer or client))"},
      {"transport/link/tx/lease", "-5", Error::Kind::InvalidConfigValue,
       "invalid configuration value: transport/link/tx/lease = -5 (expected a positive whole number of milliseconds)"},
      {"scouting/multicast/enabled", "yes", Error::Kind::InvalidConfigValue,
       "invalid configuration value: scouting/multicast/enabled = yes (unexpected character at line 1, column 1)"},
      {"connect/endpoints", R"(["serial/ttyUSB0"])", Error::Kind::UnsupportedEndpoint,
       "unsupported endpoint: serial/ttyUSB0"},
      {"listen/endpoints", R"(["tcp/0.0.0.0:0"])", Error::Kind::NonLoopbackListen,
       "listen endpoint is not on loopback (sessions listen on this host only, for example tcp/127.0.0.1:0): "
       "tcp/0.0.0.0:0"},
      {"listen/endpoints", R"({ peer: ["tcp/192.168.1.2:7447"] })", Error::Kind::NonLoopbackListen, nullptr},
      {"listen/endpoints", R"(["tcp/[::]:0"])", Error::Kind::NonLoopbackListen, nullptr},
      {"listen/endpoints", R"({ server: [] })", Error::Kind::InvalidConfigValue, nullptr},
      {"listen/endpoints", R"(["tcp/127.0.0.1:0")", Error::Kind::InvalidConfigValue, nullptr},
  };
  for (const auto& c : cases) {
    Config cfg;
    ASSERT_TRUE(cfg.insert_json5("mode", R"("peer")"));
    auto r = cfg.insert_json5(c.key, c.value);
    ASSERT_FALSE(r) << c.key << " = " << c.value;
    EXPECT_EQ(r.error().kind, c.kind) << c.value;
    if (c.text) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
    EXPECT_EQ(cfg.text(c.key), c.key == std::string("mode") ? std::optional<std::string>(R"("peer")") : std::nullopt)
        << "a refused value leaves the key as it was";
  }
}

TEST(Config, LoopbackListenEndpoints) {
  for (const char* e : {"tcp/127.0.0.1:0", "tcp/127.1.2.3:7447", "tcp/[::1]:0", "tcp/localhost:0", "unix/a.sock"})
    EXPECT_TRUE(Config{}.insert_json5("listen/endpoints", std::string("[\"") + e + "\"]")) << e;
}

}  // namespace
}  // namespace zarn::client::zenoh
