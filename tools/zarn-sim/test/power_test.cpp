// A device that loses power: links closed and discovery silent while it is off, then back on the same ports with a
// new session; or off for good.
#include <gtest/gtest.h>

#include <thread>

#include "host.hpp"

namespace zarn::sim::test {
namespace {

bool discovery_answers(std::uint16_t port) {
  UdpListener host;
  host.send_to(port, encode(discover()));
  return host.recv(200ms).has_value();
}

TEST(Power, OffThenBackOnTheSamePortsWithANewSession) {
  SimOptions o;
  o.discovery_port = 0;
  auto sim = start_sim(o);
  const auto udp = *sim->udp_port();
  const auto disc = *sim->discovery_port();
  UdpHost before(udp);
  auto first = open_session(before);
  ASSERT_TRUE(first);
  ASSERT_TRUE(discovery_answers(disc));

  sim->power_off(std::chrono::milliseconds(600));
  ASSERT_TRUE([&] {
    for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (!sim->powered()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }());
  EXPECT_FALSE(discovery_answers(disc));
  UdpHost quiet(udp);
  quiet.send(discover());
  EXPECT_FALSE(quiet.recv_reply(200ms));
  EXPECT_EQ(sim->session().session_id, 0u) << "the session ended with the power";
  EXPECT_FALSE(sim->disconnected()) << "unlike a disconnect, the device comes back";

  ASSERT_TRUE([&] {
    for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (sim->powered() && discovery_answers(disc)) return true;
    }
    return false;
  }());
  UdpHost after(udp);
  auto second = open_session(after);
  ASSERT_TRUE(second);
  EXPECT_NE(second->session_id, first->session_id);
}

TEST(Power, OffForGood) {
  auto sim = start_sim({});
  sim->power_off(std::nullopt);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(sim->powered());
  UdpHost host(*sim->udp_port());
  host.send(discover());
  EXPECT_FALSE(host.recv_reply(300ms));
}

}  // namespace
}  // namespace zarn::sim::test

namespace zarn::sim::test {
namespace {

// After a firmware change the identity resources keep their own forms: text, or a packed u32 on a ZH1.
TEST(Identity, VersionsFollowAFirmwareChangeInEachFamilysForm) {
  for (DeviceType type : {DeviceType::Zh2, DeviceType::Zh1}) {
    Identity id;
    id.type = type;
    DeviceModel model(id);
    model.set_versions({2, 9, 1}, {1, 2, 0});
    EXPECT_EQ(model.identity().firmware, (std::array<std::uint8_t, 3>{2, 9, 1}));
    EXPECT_EQ(model.resource("hw_version")->value, (Bytes{1, 2, 0}));
    const Bytes fw = model.resource("firmware_version")->value;
    if (type == DeviceType::Zh1) {
      EXPECT_EQ(core::deserialize_postcard<std::uint32_t>(fw), 0x020901u);
    } else {
      EXPECT_EQ(core::deserialize_postcard<std::string>(fw), "2.9.1");
    }
  }
}

}  // namespace
}  // namespace zarn::sim::test
