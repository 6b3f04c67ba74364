// What happens when a device drops by itself: the clean-up task and the connection telemetry.
#include <gtest/gtest.h>

#include "manager/tasks.hpp"
#include "manager_support.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk::test {
namespace events_sim_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;

sim::Faults silent() {
  sim::Faults f;
  f.silent = true;
  return f;
}

// The tests that silence a device grant short heartbeats: the loss they wait for comes 400 ms after the silence.
TEST(SdkManagerEvents, AHeartbeatTimeoutEmptiesEveryTableAndRecordsTheCloseOnce) {
  auto sim = start_sim("ZH2K0001", sim::DeviceType::Zh2, {}, kShortGrantMs);
  ASSERT_TRUE(sim);
  ManagerUnderTest t({sim.get()});
  log::Capture cap;
  auto dev = t.manager->connect_target(ConnectTarget::by_address(sim->udp_address()), "cli", quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();

  sim->set_faults(silent());
  ASSERT_TRUE(eventually([&] { return t.manager->registered_names().empty(); }, 10s));
  EXPECT_TRUE(cap.contains(log::Level::Info, "zarn_sdk::manager",
                           "[cli] Disconnect event (heartbeat timeout), cleaning up SDK state"));
  EXPECT_TRUE(t.client.aliases().empty());
  EXPECT_TRUE(t.manager->background_entries().empty());
  EXPECT_FALSE(t.telemetry->context("ZH2K0001"));
  std::this_thread::sleep_for(300ms);  // the telemetry task's report of the same event comes too
  EXPECT_EQ(t.telemetry->count("behavior.connect_close"), 1u);
  EXPECT_EQ(t.telemetry->events().back(),
            (RecordedConnectionTelemetry::Event{"behavior.connect_close", "ZH2K0001", "1"}));

  // The name is free again for a new connection.
  sim->set_faults({});
  auto again = t.manager->connect_target(ConnectTarget::by_address(sim->udp_address()), "cli", quick());
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_FALSE(cap.contains(log::Level::Info, "zarn_sdk::manager", "cleaning up predecessor"));
}

TEST(SdkManagerEvents, ADisconnectStopsTheDevicesCommDiagPoll) {
  auto sim = start_sim("ZH2K0003", sim::DeviceType::Zh2, [](sim::DeviceModel& m) {
    ASSERT_TRUE(sim::add_hand_diagnostics(m).has_value());
  });
  ASSERT_TRUE(sim);
  ManagerUnderTest t({sim.get()});
  log::Capture cap;
  log::set_level("zarn_sdk::device", log::Level::Debug);
  auto dev = t.manager->connect_target(ConnectTarget::by_address(sim->udp_address()), "cli", quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  ASSERT_TRUE(eventually([&] { return cap.contains(log::Level::Debug, "zarn_sdk::device", "comm-diag poll task started"); }));

  ASSERT_TRUE(t.manager->disconnect("cli").has_value());
  EXPECT_TRUE(eventually([&] { return cap.contains(log::Level::Debug, "zarn_sdk::device", "comm-diag poll cancelled"); }));
}

TEST(SdkManagerEvents, ACleanUpThatFindsTheNameReboundTouchesNothing) {
  auto first = start_sim("ZH2K0001", sim::DeviceType::Zh2, {}, kShortGrantMs);
  auto second = start_sim("ZH2K0002");
  ASSERT_TRUE(first && second);
  ManagerUnderTest t({first.get(), second.get()});
  log::Capture cap;
  log::set_level("zarn_sdk::manager", log::Level::Debug);
  auto dev = t.manager->connect_target(ConnectTarget::by_address(first->udp_address()), "cli", quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();

  // The clean-up waits for the name's lock while the client's alias is re-bound to another device.
  auto name_lock = t.manager->connect_lock("cli");
  std::unique_lock held(*name_lock);
  first->set_faults(silent());
  ASSERT_TRUE(eventually(
      [&] { return cap.contains(log::Level::Info, "zarn_sdk::manager", "[cli] Disconnect event (heartbeat timeout)"); },
      10s));
  client::ConnectOptions co;
  co.auto_time_sync_interval = std::nullopt;
  auto rebound = t.client.connect("cli", second->udp_address(), co);
  ASSERT_TRUE(rebound.has_value()) << rebound.error().to_string();
  held.unlock();

  ASSERT_TRUE(eventually([&] {
    return cap.contains(log::Level::Debug, "zarn_sdk::manager",
                        "[cli] cleanup skipped: alias no longer maps to the disconnected instance");
  }));
  EXPECT_EQ(t.client.aliases(), (std::vector<std::pair<std::string, std::string>>{{"cli", "ZH2K0002"}}));
  EXPECT_TRUE(client::DeviceManager::is_connected(**rebound));
  log::reset_levels();
}

TEST(SdkManagerEvents, AnEventOfAnotherNameLeavesTheCleanUpWaiting) {
  auto a = start_sim("ZH2K0001", sim::DeviceType::Zh2, {}, kShortGrantMs);
  auto b = start_sim("ZH2J0002", sim::DeviceType::Zh2, {}, kShortGrantMs);
  ASSERT_TRUE(a && b);
  ManagerUnderTest t({a.get(), b.get()});
  ASSERT_TRUE(t.manager->connect_target(ConnectTarget::by_address(a->udp_address()), "right", quick()));
  ASSERT_TRUE(t.manager->connect_target(ConnectTarget::by_address(b->udp_address()), "left", quick()));

  b->set_faults(silent());
  ASSERT_TRUE(eventually([&] { return t.manager->registered_names() == std::vector<std::string>{"right"}; }, 10s));
  a->set_faults(silent());
  ASSERT_TRUE(eventually([&] { return t.manager->registered_names().empty(); }, 10s))
      << "right's clean-up outlived left's event";
}

}  // namespace
}  // namespace events_sim_test
}  // namespace zarn::sdk::test

namespace zarn::sdk::test {
namespace events_sim_test {  // its own names in the unity unit it shares
namespace {

TEST(SdkManagerEvents, TheTelemetryTaskCountsLostEventsGoesOnAndEndsWithTheChannel) {
  // A serial number no other test connects: the MTBF tracker is the process's, and a glove an earlier test
  // connected as ZG1J0001 would add its report to this close.
  ManagerUnderTest t({});
  log::Capture cap;
  log::set_level("zarn_sdk::manager", log::Level::Debug);
  auto [tx, rx] = rt::broadcast::channel<client::ConnectionEvent>(2);
  t.telemetry->register_context("ZG1J0916", {});
  for (int i = 0; i < 4; ++i) (void)tx.send(client::ConnectionEvent::connected(client::TransportKind::Udp, "x", "y"));
  (void)tx.send(client::ConnectionEvent::disconnected(client::DisconnectReason::TransportError, "g", "ZG1J0916"));
  { auto gone = std::move(tx); }

  auto task = rt::spawn(hub_runtime_handle(), connection_telemetry_task(*t.manager, std::move(rx)));
  ASSERT_TRUE(task.join_blocking().has_value());
  EXPECT_TRUE(cap.contains(log::Level::Warn, "zarn_sdk::manager",
                           "Telemetry: DeviceEvent 广播积压，丢弃 3 条事件（连接埋点会少计，任务继续）"));
  EXPECT_TRUE(
      cap.contains(log::Level::Debug, "zarn_sdk::manager", "Telemetry: DeviceEvent 广播已关闭，连接埋点任务退出"));
  EXPECT_EQ(t.telemetry->events(),
            (std::vector<RecordedConnectionTelemetry::Event>{{"behavior.connect_close", "ZG1J0916", "2"}}));
  log::reset_levels();
}

}  // namespace
}  // namespace events_sim_test
}  // namespace zarn::sdk::test
