// The hand that speaks Zenoh on UDP against the host's own session: two implementations of the protocol, each
// checking the other (the hand is built on the codec and transport alone).
#include <gtest/gtest.h>

#include "../../../libs/client/test/zenoh/session_fixture.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/sim/zenoh_hand.hpp"

namespace zarn::sim {
namespace {

using namespace std::chrono_literals;
namespace zn = client::zenoh;

// Follows one host through the hand's services in turn: its liveliness token, a query, a
// subscription and a published command. The simulator, hand and host are declared in that order,
// so they are destroyed in reverse and the simulator outlives the hand started on it.
TEST(ZenohHandWithHostSession, ReadsSubscribesAndSeesTheToken) {
  (void)zn::testing::kRuntimeDir;
  SimOptions o;
  o.identity.sn = "ZH2K0057";
  o.identity.firmware = {2, 6, 9};
  auto sim = Simulator::start(o);
  ASSERT_TRUE(sim);
  ZenohDeviceOptions z;
  // Port 0 lets the system choose a free port, so the host must take the endpoint from locator().
  z.listen = "udp/127.0.0.1:0";
  auto hand = ZenohHand::start(**sim, z);
  ASSERT_TRUE(hand) << hand.error();
  const std::string key = (*hand)->key();

  zn::Config c;
  // With scouting off and no listening endpoint, the hand is the only peer this session reaches
  // out to, and other devices on the network cannot answer the scan below.
  ASSERT_TRUE(c.insert_json5("scouting/multicast/enabled", "false"));
  ASSERT_TRUE(c.insert_json5("listen/endpoints", "[]"));
  ASSERT_TRUE(c.insert_json5("connect/endpoints", "[\"" + (*hand)->locator() + "\"]"));
  auto host = zn::Session::open(c);
  ASSERT_TRUE(host) << host.error().to_string();

  auto alive = host->liveliness_get(std::string(zn::kDeviceScanKeyExpr));
  ASSERT_TRUE(alive) << alive.error().to_string();
  auto token = zn::testing::recv_for(*alive);
  ASSERT_TRUE(token && token->result);
  EXPECT_EQ(token->result->key_expr, zn::alive_key_expr(key));

  auto replies = host->get(zn::resource_key_expr(key, "firmware_version"), {.timeout = 2000ms});
  ASSERT_TRUE(replies) << replies.error().to_string();
  auto reply = zn::testing::recv_for(*replies);
  ASSERT_TRUE(reply && reply->result);
  EXPECT_EQ(core::deserialize_postcard<std::string>(reply->result->payload).value_or(""), "2.6.9");

  auto ticks = host->declare_subscriber(zn::resource_key_expr(key, "sim/ticks"));
  ASSERT_TRUE(ticks) << ticks.error().to_string();
  for (std::uint32_t n = 0; n < 200; ++n) {
    auto s = zn::testing::recv_for(ticks->receiver());
    ASSERT_TRUE(s) << n;
    // The ticks must run 0, 1, 2 up to 199, so a lost, repeated or reordered sample fails at its
    // number. An unreadable payload becomes ~0u, which no n here equals.
    ASSERT_EQ(core::deserialize_postcard<std::uint32_t>(s->payload).value_or(~0u), n);
  }

  auto commands = host->declare_publisher(zn::resource_key_expr(key, "joint_command"));
  ASSERT_TRUE(commands);
  ASSERT_TRUE(commands->put({1, 2, 3}));
  // A put brings no answer, so the test polls the hand's counter until the command has arrived.
  EXPECT_TRUE(zn::testing::eventually([&] { return (*hand)->counts().joint_commands == 1; }));
  host->close();
}

}  // namespace
}  // namespace zarn::sim
