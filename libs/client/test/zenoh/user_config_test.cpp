// A user's configuration file (ZARN_ZENOH_CONFIG): what it is read into, its refusals, how it is laid over
// the layer's own configurations, and the locators that scouting beyond this host offers and links with.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "scouting.hpp"
#include "session_fixture.hpp"
#include "zarn/client/zenoh/session_config.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::zenoh {
namespace {

// Reduces endpoints to their texts, in list order, so that a whole list can be compared with the
// strings a file or a builder was given.
std::vector<std::string> texts(const std::vector<Endpoint>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.text());
  return out;
}

// The path is only a label here, since the content comes from `text`. A refusal fails the test
// without ending it: the caller goes on with an empty UserConfig.
UserConfig parsed(std::string_view text) {
  auto u = parse_user_config(text, "/home/u/zenoh.json5");
  EXPECT_TRUE(u) << u.error().to_string();
  return u.value_or(UserConfig{});
}

// Nested objects become keys joined by slashes, but only down to a key that zarn takes: the object
// under listen/endpoints, with its lists per mode, stays one value.
TEST(UserConfig, NestedFileIsReadAtItsKeysWithCommentsAndTrailingCommas) {
  auto u = parsed(R"(
    // the LAN
    {
      listen: { endpoints: { peer: ["tcp/0.0.0.0:7447"], router: ["tcp/0.0.0.0:0"] } },
      connect: { endpoints: ["tcp/192.168.1.10:7447"] },
      /* scouting */ scouting: { multicast: { enabled: true, address: "224.0.0.224:7446", interface: "eth0",
                                             autoconnect: ["router", "peer"], listen: { router: true, peer: false } } },
      transport: { link: { tx: { lease: 5000, }, }, },
    })");
  // The file writes listen before connect and enabled before address. The expected list is
  // alphabetical, so the order is that of `texts`, not of the file.
  std::vector<std::string> keys;
  for (const auto& [k, v] : u.texts) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"connect/endpoints", "listen/endpoints", "scouting/multicast/address",
                                            "scouting/multicast/autoconnect", "scouting/multicast/enabled",
                                            "scouting/multicast/interface", "scouting/multicast/listen",
                                            "transport/link/tx/lease"}));
  // A value is kept as compact JSON: the bare names peer and router have gained quotes, and the
  // spaces are gone.
  EXPECT_EQ(u.texts["listen/endpoints"], R"({"peer":["tcp/0.0.0.0:7447"],"router":["tcp/0.0.0.0:0"]})");
  EXPECT_EQ(u.texts["transport/link/tx/lease"], "5000");
  EXPECT_EQ(u.path, "/home/u/zenoh.json5");
}

TEST(UserConfig, RefusalsNameTheFileAndTheKeyOrLine) {
  // Ends the message for a key that is merely unknown. The key mode and a key written with slashes
  // get advice of their own instead.
  const std::string all = "(zarn takes listen/endpoints, connect/endpoints, scouting/multicast/{enabled, address, "
                          "interface, autoconnect, listen} and transport/link/tx/lease)";
  struct Case {
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {R"({ mode: "router" })", "key \"mode\" is not supported: zarn chooses each session's mode itself"},
      {R"({ scouting: { gossip: { enabled: false } } })", "key \"scouting/gossip\" is not supported " + all},
      {R"({ scouting: { multicast: { ttl: 4 } } })", "key \"scouting/multicast/ttl\" is not supported " + all},
      {R"({ "listen/endpoints": ["tcp/0.0.0.0:0"] })",
       "key \"listen/endpoints\" is not supported: write it as nested objects, as in { listen: { endpoints: [...] } }"},
      {R"({ plugins: {} })", "key \"plugins\" is not supported " + all},
      {"{\n  listen: {\n    endpoints: [\"tcp/0.0.0.0:0\"\n  }\n}", "expected ',' or ']' at line 4, column 3"},
      {"{ a: 1 /* open", "unterminated comment at line 1, column 8"},
      {"[]", "expected an object ({ ... }) at the top"},
      {R"({ listen: { endpoints: ["udp/0.0.0.0:7447"] } })",
       "listen/endpoints: udp/0.0.0.0:7447: zarn links sessions over tcp and unix sockets only"},
      {R"({ connect: { endpoints: ["serial/ttyUSB0"] } })", "connect/endpoints: unsupported endpoint: serial/ttyUSB0"},
      {R"({ scouting: { multicast: { address: "10.0.0.1:7446" } } })",
       "scouting/multicast/address: 10.0.0.1:7446: not a multicast group address"},
      {R"({ scouting: { multicast: { address: "[ff02::1]:7446" } } })",
       "scouting/multicast/address: [ff02::1]:7446: expected an IPv4 ip:port"},
      {R"({ scouting: { multicast: { enabled: "yes" } } })", "scouting/multicast/enabled: expected true or false"},
      {R"({ scouting: { multicast: { listen: { server: true } } } })",
       "scouting/multicast/listen: server: not a mode: router, peer or client"},
      {R"({ transport: { link: { tx: { lease: 0 } } } })",
       "transport/link/tx/lease: expected a positive whole number of milliseconds"},
  };
  // The whole message is compared, so prefix, path, key and reason are all fixed. An accepted text
  // ends the test at the ASSERT, because there is no error to read after it.
  for (const auto& c : cases) {
    auto u = parse_user_config(c.text, "/etc/z.json5");
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().kind, Error::Kind::ConfigFile);
    EXPECT_EQ(u.error().to_string(), "Zenoh configuration file: /etc/z.json5: " + c.error) << c.text;
  }
  // A file that cannot be read gets the same prefix and path, followed by the system's reason
  // where a key would stand.
  auto missing = read_user_config("/nonexistent/z.json5");
  EXPECT_EQ(missing.error().to_string(), "Zenoh configuration file: /nonexistent/z.json5: No such file or directory");
}

TEST(UserConfig, IsLaidOverEachConfigurationKeepingItsModeAndScouting) {
  // The connect list is given per mode, and the router's is empty, so one file yields different
  // endpoints for the configurations below. The listen list is plain and names no mode.
  const auto lan = parsed(R"({
      listen: { endpoints: ["tcp/0.0.0.0:0"] },
      connect: { endpoints: { peer: ["tcp/10.0.0.9:7447"], router: [] } },
      scouting: { multicast: { enabled: true, address: "239.1.2.3:7000" } },
      transport: { link: { tx: { lease: 9000 } } } })");
  // Takes the configuration by value and reads the settings only after the overlay, so each call
  // starts from a fresh configuration and returns the merged result.
  auto with = [&](std::expected<Config, ClientError> c) {
    EXPECT_TRUE(c) << c.error().to_string();
    c->apply_user(lan);
    return c->settings();
  };

  const auto base = with(build_zenoh_session_config({"192.168.1.20"}, std::nullopt));
  EXPECT_EQ(base.mode, WhatAmI::Peer);
  EXPECT_EQ(texts(base.listen), std::vector<std::string>{"tcp/0.0.0.0:0"});
  EXPECT_TRUE(base.listen_from_user);
  // Connect endpoints of the file go into a list of their own, so they stay distinct from those
  // the layer itself asked for.
  EXPECT_TRUE(base.connect.empty());
  EXPECT_EQ(texts(base.connect_from_user), std::vector<std::string>{"tcp/10.0.0.9:7447"});
  EXPECT_EQ(base.lease_ms, 9000u);
  EXPECT_TRUE(base.beyond_host);
  EXPECT_TRUE(base.multicast.enabled);
  EXPECT_EQ(base.multicast.group, "239.1.2.3:7000");
  EXPECT_EQ(base.multicast.interface, "192.168.1.20") << "the host's interfaces, as the base configuration names them";
  EXPECT_TRUE(base.multicast.answer);
  // The file has no autoconnect key, so the outcome depends on the configuration: routers and
  // peers here, routers alone for the sharing session below.
  EXPECT_EQ(base.multicast.autoconnect, (std::vector<WhatAmI>{WhatAmI::Router, WhatAmI::Peer}));

  // The router's device endpoint stays, and a router that listens nowhere keeps to that.
  const auto router = with(build_router_mode_config(std::nullopt, {"udp/192.168.1.50:7447"}, false));
  EXPECT_EQ(router.mode, WhatAmI::Router);
  EXPECT_TRUE(router.listen.empty());
  // A user's file may not name a udp endpoint, but this one comes from the layer itself and passes
  // through the overlay untouched.
  EXPECT_EQ(texts(router.connect), std::vector<std::string>{"udp/192.168.1.50:7447"});
  EXPECT_TRUE(router.connect_from_user.empty()) << "the file's router-mode list is empty";
  EXPECT_FALSE(router.multicast.enabled) << "a configuration opened without scouting stays without it";

  // Has a connect endpoint of its own as well as one from the file: both are kept, each in its
  // list, and neither displaces the other.
  const auto probe = with(build_sharing_session_config("tcp/127.0.0.1:7447"));
  EXPECT_EQ(texts(probe.connect), std::vector<std::string>{"tcp/127.0.0.1:7447"});
  EXPECT_EQ(texts(probe.connect_from_user), std::vector<std::string>{"tcp/10.0.0.9:7447"});
  EXPECT_EQ(probe.multicast.autoconnect, std::vector<WhatAmI>{WhatAmI::Router});

  // Without a file: loopback only, no multicast.
  const auto plain = build_zenoh_session_config({"192.168.1.20"}, std::nullopt)->settings();
  EXPECT_FALSE(plain.beyond_host);
  EXPECT_FALSE(plain.multicast.enabled);
  EXPECT_EQ(texts(plain.listen), std::vector<std::string>{"tcp/127.0.0.1:0"});

  Config client;
  // The value is JSON5 text, so a string needs its own quotes inside the raw literal.
  ASSERT_TRUE(client.insert_json5("mode", R"("client")"));
  client.apply_user(parsed(R"({ scouting: { multicast: { enabled: true, listen: true } } })"));
  EXPECT_FALSE(client.settings().multicast.answer) << "clients answer no SCOUT";
  // No mode is set here. The file's `peer: false` is enough to stop the answers, although
  // multicast itself is enabled.
  Config quiet;
  quiet.apply_user(parsed(R"({ scouting: { multicast: { enabled: true, listen: { peer: false } } } })"));
  EXPECT_FALSE(quiet.settings().multicast.answer);
}

// A fixed port of the file suits one process of the host: the others open without it. And as a Zenoh peer does,
// a session opens without a connect endpoint of the file that does not answer.
TEST(UserConfig, AFixedListenPortInUseAndASilentRouterAreSkippedWhereTheLayersOwnFail) {
  // Port 0 lets the system choose a free port. The acceptor then holds it until the test ends, so
  // every session below finds it taken.
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = std::to_string(taken.local_endpoint().port());
  const auto at = "tcp/127.0.0.1:" + port;
  std::string silent;
  {
    // The acceptor closes with this scope and only its port number is kept. With nothing listening
    // there, a connection is refused instead of left waiting.
    asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    silent = "tcp/127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  }

  Config c;
  c.apply_user(parsed(R"({ listen: { endpoints: [")" + at + R"(", "tcp/127.0.0.1:0"] },
                           connect: { endpoints: [")" + silent + R"("] } })"));
  auto s = Session::open(c);
  ASSERT_TRUE(s) << s.error().to_string();
  // Two listen endpoints went in and one locator comes out. It is not the busy one, so it belongs
  // to the endpoint with port 0.
  ASSERT_EQ(s->locators().size(), 1u);
  EXPECT_NE(s->locators()[0], at);

  // The same endpoints set through insert_json5 count as the layer's own and make the open fail.
  // Each has its own Config, so that the listen failure cannot hide the connect failure.
  Config own;
  ASSERT_TRUE(own.insert_json5("listen/endpoints", "[\"" + at + "\"]"));
  auto refused = Session::open(own);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::ListenFailed);
  Config own_connect;
  ASSERT_TRUE(own_connect.insert_json5("connect/endpoints", "[\"" + silent + "\"]"));
  auto unreached = Session::open(own_connect);
  ASSERT_FALSE(unreached);
  EXPECT_EQ(unreached.error().kind, Error::Kind::ConnectFailed);
}

// A fixed listen port of the file belongs to a process that shares a device: a session that shares nothing
// (a one-shot command's, opened first) leaves it alone, a holder binds it, and a second holder waits for it
// with one warning and takes it once the first lets go (a takeover on this host).
TEST(UserConfig, AFixedListenPortGoesToTheProcessThatShares) {
  using namespace testing;
  // The acceptor only finds a free port and releases it at the end of the scope, so that a session
  // can bind it later.
  std::string fixed;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    fixed = "tcp/127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  Config c;
  c.apply_user(parsed(R"({ listen: { endpoints: [")" + fixed + R"(", "tcp/127.0.0.1:0"] } })"));
  // Exactly one: a port listed twice fails just as a missing one does.
  auto has = [&](const Session& s) { return std::ranges::count(s.locators(), fixed) == 1; };

  // All three sessions open with the same Config. What sets a holder apart is the call to
  // hold_fixed_listen alone.
  auto one_shot = Session::open(c).value();
  EXPECT_FALSE(has(one_shot)) << "a session that shares nothing does not bind it";
  auto holder = Session::open(c).value();
  // The port may be bound some time after this returns, hence the polling. The returned hold has
  // to be kept, since resetting it gives the port up.
  auto hold = holder.hold_fixed_listen();
  ASSERT_TRUE(eventually([&] { return has(holder); })) << "the holder binds it, the one-shot session open";

  rt::log::Capture cap;
  auto next = Session::open(c).value();
  auto next_hold = next.hold_fixed_listen();
  // Absence can only be shown by waiting: checked at once, the port could be missing merely
  // because no attempt had been made yet.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(has(next));
  // Ends the sharing but not the session: `holder` is still open when the port leaves its
  // locators.
  hold.reset();  // the first holder stops sharing
  EXPECT_TRUE(eventually([&] { return !has(holder); }, 1000ms)) << "and lets the port go";
  ASSERT_TRUE(eventually([&] { return has(next); }, 5000ms)) << "the next holder takes it within its retry";
  // The capture began before `next` was opened, so it covers its first attempt and the retries up
  // to the takeover.
  std::size_t warnings = 0;
  for (const auto& r : cap.records())
    if (r.level == rt::log::Level::Warn && r.message.starts_with(fixed + " is in use")) ++warnings;
  EXPECT_EQ(warnings, 1u) << "told once, however many retries";
}

// Connect endpoints of the file are tried at once: two that never answer (their listeners never accept, so
// the connection stands but no handshake comes back) cost the open one open time-out, not two, and each
// gets its warning.
TEST(UserConfig, SilentConnectEndpointsAreTriedTogetherAndEachWarned) {
  // Nothing runs `io` or accepts: the system completes the TCP connections from the listen queue
  // by itself. Both acceptors must outlive the open, because a closed port would be refused at
  // once and no time-out would be measured.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::acceptor b(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string silent[] = {"tcp/127.0.0.1:" + std::to_string(a.local_endpoint().port()),
                                "tcp/127.0.0.1:" + std::to_string(b.local_endpoint().port())};
  Config c;
  ASSERT_TRUE(c.insert_json5("transport/unicast/open_timeout", "1500"));
  c.apply_user(parsed(R"({ connect: { endpoints: [")" + silent[0] + R"(", ")" + silent[1] + R"("] } })"));
  rt::log::Capture cap;
  const auto start = std::chrono::steady_clock::now();
  auto s = Session::open(c);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s) << s.error().to_string();
  // One after the other, the two would take at least 2 x 1500 = 3000 ms. The bound lies just below
  // that and leaves 1400 ms above a single time-out for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(2900)) << "one time-out of 1.5 s for both, not one after the other";
  // Counted per endpoint with the full text, so one warning for both, or a repeated one, fails.
  for (const auto& e : silent) {
    std::size_t warnings = 0;
    for (const auto& r : cap.records())
      if (r.level == rt::log::Level::Warn && r.message == "cannot connect: " + e + ": the handshake timed out (a connect endpoint of "
                                                           "ZARN_ZENOH_CONFIG); this session goes on without it")
        ++warnings;
    EXPECT_EQ(warnings, 1u) << e;
  }
}

TEST(Scouting, HellosOfferTcpLocatorsAndOnlyReachableOnesAreLinked) {
  using detail::hello_locators;
  using detail::reachable_locator;
  EXPECT_EQ(hello_locators({"tcp/0.0.0.0:7447", "unix/a.sock", "tcp/127.0.0.1:9", "tcp/[::]:1"}, {"10.0.0.2", "10.1.0.2"}),
            (std::vector<std::string>{"tcp/10.0.0.2:7447", "tcp/10.1.0.2:7447", "tcp/127.0.0.1:9"}));
  struct Case {
    const char* locator;
    const char* source;
    std::optional<std::string> reached;
  };
  const Case cases[] = {
      {"tcp/10.0.0.2:7447", "10.0.0.2", "tcp/10.0.0.2:7447"},
      {"tcp/127.0.0.1:9", "10.0.0.2", std::nullopt},  // the other host's loopback
      {"tcp/127.0.0.1:9", "127.0.0.1", "tcp/127.0.0.1:9"},
      {"tcp/0.0.0.0:5", "10.0.0.2", "tcp/10.0.0.2:5"},
      {"udp/10.0.0.2:7447", "10.0.0.2", std::nullopt},
      {"unix/x.sock", "10.0.0.2", std::nullopt},
      {"quic/10.0.0.2:1", "10.0.0.2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = reachable_locator(c.locator, c.source);
    EXPECT_EQ(r ? std::optional(r->text()) : std::nullopt, c.reached) << c.locator << " from " << c.source;
  }
  // Blanks around the commas do not matter, and an unknown name is left out without spoiling the
  // rest.
  EXPECT_EQ(detail::scouting_interfaces("10.0.0.2, 10.1.0.2,no-such-interface"),
            (std::vector<std::string>{"10.0.0.2", "10.1.0.2"}));
  // An interface name is turned into its IPv4 address.
  EXPECT_EQ(detail::scouting_interfaces("lo"), std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
}  // namespace zarn::client::zenoh
