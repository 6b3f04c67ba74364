#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "host.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/payload.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::sim::test {
namespace discovery_test {  // its own names in the unity unit it shares
namespace {

namespace msg = client::msg;

// The discovery request a host's serial probe writes: DISCOVER, seq 1, reply port 0.
const Bytes kDiscoverFrame = {0x5A, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0xE3, 0x7A};

DiscoverBody discover_body(const WireFrame& reply) {
  EXPECT_EQ(reply.header.msg_type, msg::DISCOVER_RESP);
  auto head = core::parse_reply_status(reply.payload.view());
  EXPECT_TRUE(head.has_value());
  if (head) {
    EXPECT_EQ(head->status, 0);
    EXPECT_EQ(head->version, 0x01);
  }
  auto body = core::decode_reply_body<DiscoverBody>(reply.payload.view());
  EXPECT_TRUE(body.has_value());
  return body.value_or(DiscoverBody{});
}

TEST(Discovery, AnswersTheDiscoverFrameOverUdpForEveryDeviceType) {
  struct Case {
    DeviceType type;
    std::uint16_t code;
  };
  for (const Case c : {Case{DeviceType::Glove, 1}, Case{DeviceType::Zh2, 2}, Case{DeviceType::Zh1, 3}}) {
    SimOptions o;
    o.identity.type = c.type;
    o.identity.firmware = {2, 6, 9};
    auto sim = start_sim(o);
    UdpHost host(*sim->udp_port());
    host.send_bytes(kDiscoverFrame);
    auto reply = host.recv();
    ASSERT_TRUE(reply.has_value()) << to_string(c.type);
    EXPECT_EQ(reply->header.seq, 1u);
    EXPECT_EQ(reply->header.session_id, 0u);
    EXPECT_EQ(reply->header.flags, 0);
    const DiscoverBody b = discover_body(*reply);
    EXPECT_EQ(b.device_type, c.code);
    EXPECT_EQ(b.firmware, (std::array<std::uint8_t, 3>{2, 6, 9}));
    EXPECT_EQ(b.data_port, *sim->udp_port());
    EXPECT_EQ(b.ip, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(sn_text(b), default_serial(c.type, Handedness::Right));
    EXPECT_EQ(b.sn[8], 0) << "the serial number is NUL-padded to 16 bytes";
  }
}

TEST(Discovery, AnswersTheDiscoverFrameOverThePty) {
  SimOptions o;
  o.udp_port.reset();
  o.pty = true;
  o.identity.sn = "ZH2J00012";
  auto sim = start_sim(o);
  ASSERT_TRUE(sim->pty_path().has_value());
  PtyHost host(*sim->pty_path());
  host.send_bytes(kDiscoverFrame);
  auto reply = host.recv(500ms);  // the host's probe waits no longer
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header.seq, 1u);
  const DiscoverBody b = discover_body(*reply);
  EXPECT_EQ(sn_text(b), "ZH2J00012");
  EXPECT_EQ(b.data_port, 0) << "a device without a network link announces no data port";
  EXPECT_EQ(b.ip, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(Discovery, DiscoverySocketRepliesToTheNamedReplyPort) {
  SimOptions o;
  o.discovery_port = 0;
  auto sim = start_sim(o);
  ASSERT_TRUE(sim->discovery_port().has_value());
  UdpListener sender, replies;

  sender.send_to(*sim->discovery_port(), encode(built(client::build_discover_request(1, replies.port()))));
  auto got = replies.recv(1s);
  ASSERT_TRUE(got.has_value());
  auto frame = core::decode_frame(got->first);
  ASSERT_TRUE(frame.has_value());
  const DiscoverBody b = discover_body(*frame);
  EXPECT_EQ(b.data_port, *sim->udp_port()) << "the data port is the session socket's, not the discovery socket's";
  EXPECT_EQ(ntohs(got->second.sin_port), *sim->udp_port()) << "and the reply comes from there";
  EXPECT_FALSE(sender.recv(100ms).has_value()) << "nothing goes back to the sending socket";

  // Reply port 0: the reply goes back to the sender.
  sender.send_to(*sim->discovery_port(), encode(built(client::build_discover_request(2, 0))));
  EXPECT_TRUE(sender.recv(1s).has_value());
}

TEST(Discovery, DiscoverySocketAnswersNothingButDiscover) {
  SimOptions o;
  o.discovery_port = 0;
  auto sim = start_sim(o);
  UdpListener sender;
  sender.send_to(*sim->discovery_port(), encode(built(client::build_hello_request(1, 1000, 3))));
  EXPECT_FALSE(sender.recv(200ms).has_value());
  ASSERT_EQ(sim->log().received().size(), 1u) << "the frame is still logged";
  EXPECT_EQ(sim->log().received()[0].link, LinkKind::Discovery);
  EXPECT_EQ(sim->session().session_id, 0u);
}

}  // namespace
}  // namespace discovery_test
}  // namespace zarn::sim::test
