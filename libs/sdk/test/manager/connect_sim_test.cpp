// Scan, connect, disconnect and the clean-up on device events, against simulators on loopback.
#include <gtest/gtest.h>

#include "manager_support.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::test {
namespace {

namespace log = rt::log;

TEST(SdkManagerConnect, ByAddressRegistersTheDeviceAndDisconnectRemovesItWithOneClose) {
  auto sim = start_sim("ZH2K0001");
  ASSERT_TRUE(sim);
  ManagerUnderTest t({sim.get()});

  auto dev = t.manager->connect_target(ConnectTarget::by_address(sim->udp_address()), "cli", quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  EXPECT_EQ(dev->client_device()->serial_number(), "ZH2K0001");
  EXPECT_EQ(dev->type_code(), kDeviceZh2);
  EXPECT_EQ(t.manager->registered_names(), std::vector<std::string>{"cli"});
  EXPECT_EQ(t.telemetry->count("behavior.connect_open"), 1u);
  EXPECT_EQ(t.telemetry->context("ZH2K0001"),
            (ConnectionContext{.device_type = 2, .side = "right", .firmware_version = "2.8.0", .device_mode = {}}));

  ASSERT_TRUE(t.manager->disconnect("cli"));
  ASSERT_TRUE(t.manager->disconnect("cli")) << "nothing left to do is no error";
  EXPECT_TRUE(t.manager->registered_names().empty());
  EXPECT_TRUE(t.client.aliases().empty());
  EXPECT_FALSE(t.telemetry->context("ZH2K0001")) << "the telemetry context goes with the device";
  // The SDK's own close and the telemetry task's report of the same event count once.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(t.telemetry->count("behavior.connect_close"), 1u);
  EXPECT_EQ(t.telemetry->events().back(), (RecordedConnectionTelemetry::Event{"behavior.connect_close", "ZH2K0001", "0"}));
  EXPECT_EQ(t.telemetry->count("error.handshake_fail"), 0u);
}

}  // namespace
}  // namespace zarn::sdk::test
