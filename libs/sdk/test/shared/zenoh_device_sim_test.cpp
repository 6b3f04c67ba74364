// The SDK manager connecting a device that speaks the publish/subscribe layer itself, found by serial number
// through its UDP discovery (firmware 2.6.9, port 7447), and a second program attaching to the router this
// process opened for it.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "../../../client/test/zenoh/child_process.hpp"
#include "../../../client/test/zenoh/session_fixture.hpp"
#include "../manager/manager_support.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sim/zenoh_device.hpp"
#include "zarn/sim/own_loopback.hpp"

namespace zarn::sdk {
namespace {

using namespace std::chrono_literals;
namespace zn = client::zenoh;

TEST(ZenohSpeakingDevice, TheHolderTakesTheRouterRoleAndASecondProgramAttachesToIt) {
  // The road requires port 7447: at a loopback address of this process's own, no other program's device is there.
  const std::string host = sim::own_loopback_address();
  (void)zn::testing::kRuntimeDir;  // the second program inherits this test's rendezvous directory
  setenv("ZARN_ZENOH_PROTO", "tcp", 1);

  // What a Zenoh-speaking hand's discovery reply says: firmware below 2.7, port 7447.
  sim::SimOptions o;
  o.identity.sn = "ZH2K0077";
  o.identity.firmware = {2, 6, 9};
  o.identity.data_port = 7447;
  o.bind_address = host;
  o.discovery_port = 0;
  auto simulator = sim::Simulator::start(std::move(o)).value();
  sim::ZenohDeviceOptions z;
  z.listen = "tcp/" + host + ":7447";
  auto device = sim::ZenohDevice::start(simulator->model(), z);
  ASSERT_TRUE(device) << device.error();

  rt::log::Capture cap;
  test::ManagerUnderTest m({simulator.get()});
  auto dev = m.manager->connect_target(ConnectTarget::by_sn("ZH2K0077"), "hand", test::quick());
  ASSERT_TRUE(dev) << dev.error().to_string();
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, "zarn_client::manager", "Device connect: router role"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, "zarn_client::manager",
                           "native device ZH2K0077: router listening at [\"tcp/127.0.0.1:"));
  const client::ClientDevice& record = *dev->client_device();
  EXPECT_EQ(record.endpoint().address, "zenoh://ZH2K0077");
  EXPECT_TRUE(record.zenoh_default_port());

  // It is the device: a SET is taken, and reads and streams come from it.
  const std::vector<std::uint8_t> value{42};
  auto set = client::set_raw(record, "sim/counter", value);
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(client::get_raw(record, "sim/counter").value_or(std::vector<std::uint8_t>{}), value);
  auto ticks = client::subscribe_raw(dev->client_device(), "sim/ticks");
  ASSERT_TRUE(ticks) << ticks.error().to_string();
  EXPECT_TRUE(ticks->blocking_recv());

  zn::testing::ChildProcess peer(
      {ZARN_ZENOH_ATTACH_PEER, host + ":" + std::to_string(*simulator->discovery_port()), std::string("ZH2K0077")});
  EXPECT_EQ(peer.said("role ", 30s).value_or("(nothing)"), "role client-attach role");
  EXPECT_EQ(peer.said("value ", 10s).value_or("(nothing)"), "value 2a");
  peer.signal(SIGTERM);
  EXPECT_EQ(peer.said("stopped", 10s).value_or("(nothing)"), "stopped");
  EXPECT_EQ(peer.wait(), 0);

  EXPECT_TRUE(m.manager->disconnect("hand"));
  unsetenv("ZARN_ZENOH_PROTO");
}

}  // namespace
}  // namespace zarn::sdk
