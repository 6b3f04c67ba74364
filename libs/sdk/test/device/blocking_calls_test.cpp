// The blocking device calls against simulated devices, and the progress adapters.

#include <gtest/gtest.h>

#include "zarn/sim/sim_device.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"
#include "zarn/sdk/device/comm_diag.hpp"
#include "zarn/sdk/execute/feedback.hpp"
#include "zarn/sdk/execute/upgrade_context.hpp"

namespace zarn::sdk {
namespace blocking_calls_test {  // its own names in the unity unit it shares
namespace {

using sim::test::connect_sim;

TEST(BlockingCalls, FirmwareVersionIsAbsentOnAnyFailure) {
  auto zh2 = connect_sim(sim::DeviceType::Zh2, {.sn = "ZH2K7A01"});
  ASSERT_TRUE(zh2);
  auto dev = Device::create(zh2->client, true);
  stop_comm_diag_task(dev.name());
  EXPECT_EQ(read_firmware_version(dev), "2.8.0");

  // The simulated ZH1 reports its version as a packed u32, which is no postcard text.
  auto zh1 = connect_sim(sim::DeviceType::Zh1, {.sn = "ZH1K7A02"});
  ASSERT_TRUE(zh1);
  EXPECT_EQ(read_firmware_version(Device::create(zh1->client, true)), std::nullopt);

  ASSERT_TRUE(zh2->sim->model().remove_resource("firmware_version"));
  EXPECT_EQ(read_firmware_version(dev), std::nullopt) << "a resource the device no longer has";
}

TEST(BlockingCalls, TypedAndRawReadsOfTheUpgradeResources) {
  auto d = connect_sim(sim::DeviceType::Zh2, {.sn = "ZH2K7A03", .setup = [](sim::DeviceModel& m) {
    ASSERT_TRUE(sim::add_hand_diagnostics(m).has_value());
  }});
  ASSERT_TRUE(d);
  auto dev = Device::create(d->client, true);
  stop_comm_diag_task(dev.name());
  EXPECT_EQ(read_node_online(dev).value(), 0x00F7BDEFu) << "the fingertip nodes are not fitted";
  EXPECT_EQ(read_upgrade_status(dev).error(), SdkError::path_not_found("upgrade_status"));
  EXPECT_TRUE(read_comm_diag(d->client).has_value());
  EXPECT_FALSE(open_device_telemetry(dev).has_value()) << "no telemetry/capability: no stream and no error";

  // From a task: the call runs on the blocking pool while the task waits.
  rt::RuntimeOptions o;
  o.workers = 1;
  auto runtime = rt::Runtime::multi_thread(std::move(o)).value();
  auto node_online = runtime->block_on(on_blocking_pool([dev] { return read_node_online(dev); }));
  ASSERT_TRUE(node_online.has_value());
  EXPECT_EQ(node_online->value(), 0x00F7BDEFu);
}

TEST(BlockingCalls, HmsCodesStreamWithTheHistoryOnlyWhenAsked) {
  auto d = connect_sim(sim::DeviceType::Zh2, {.sn = "ZH2K7A06", .setup = [](sim::DeviceModel& m) {
    sim::Resource codes;
    codes.path = "hms_codes";
    codes.resource_id = 410;
    codes.schema_id = 17;
    codes.access = sim::Access::Sub;
    ASSERT_TRUE(m.add_resource(codes));
    sim::Resource history;
    history.path = "hms_history";
    history.resource_id = 411;
    history.schema_id = 17;
    history.access = sim::Access::Get;
    history.value = {1, 7};
    ASSERT_TRUE(m.add_resource(history));
  }});
  ASSERT_TRUE(d);
  auto dev = Device::create(d->client, true);
  stop_comm_diag_task(dev.name());

  auto plain = open_hms_codes(dev, false);
  EXPECT_TRUE(plain.stream.has_value()) << plain.stream.error().to_string();
  EXPECT_FALSE(plain.history.has_value());
  EXPECT_EQ(plain.serial_number, "ZH2K7A06");

  auto with = open_hms_codes(dev, true);
  EXPECT_TRUE(with.stream.has_value());
  ASSERT_TRUE(with.history.has_value());
  EXPECT_EQ(*with.history, (std::vector<std::uint8_t>{1, 7}));

  auto zh1 = connect_sim(sim::DeviceType::Zh1, {.sn = "ZH1K7A07"});
  ASSERT_TRUE(zh1);
  auto none = open_hms_codes(Device::create(zh1->client, true), true);
  EXPECT_EQ(none.stream.error(), SdkError::path_not_found("hms_codes"));
  ASSERT_TRUE(none.history.has_value());
  EXPECT_EQ(none.history->error(), SdkError::path_not_found("hms_history"));
}

TEST(ProgressAdapters, ReportsBecomeNamedRecordsOfStatePercentAndMessage) {
  std::vector<TypedFieldMap> seen;
  auto sink = std::make_shared<const std::function<void(TypedFieldMap)>>([&](TypedFieldMap m) {
    seen.push_back(std::move(m));
  });
  upgrade_progress_adapter(sink)(UpgradeProgress{"Erasing", 3, 40});
  rollback_progress_adapter(sink)(UpgradeProgress{"Restoring", 7, 100});
  upgrade_progress_adapter(nullptr)(UpgradeProgress{"Dropped", 1, 1});  // no hook: nothing to call
  ASSERT_EQ(seen.size(), 2u);
  struct Want {
    const char* name;
    std::uint8_t state;
    std::uint8_t percent;
    const char* message;
  };
  const Want wants[] = {{"upgrade", 3, 40, "Erasing"}, {"rollback", 7, 100, "Restoring"}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].name, wants[i].name);
    EXPECT_EQ(seen[i].fields.size(), 3u) << wants[i].name;
    EXPECT_EQ(typed_fields_get_u8(seen[i], "state"), wants[i].state) << wants[i].name;
    EXPECT_EQ(typed_fields_get_u8(seen[i], "percent"), wants[i].percent) << wants[i].name;
    EXPECT_EQ(typed_fields_get_string(seen[i], "message"), wants[i].message) << wants[i].name;
  }
}

TEST(RollbackContext, AZh2WaitsLongerThanTheOthers) {
  auto zh2 = connect_sim(sim::DeviceType::Zh2, {.sn = "ZH2K7A04"});
  auto zh1 = connect_sim(sim::DeviceType::Zh1, {.sn = "ZH1K7A05"});
  ASSERT_TRUE(zh2 && zh1);
  auto hand = Device::create(zh2->client, true);
  stop_comm_diag_task(hand.name());
  const auto fast = rollback_context_for_device(hand);
  const auto slow = rollback_context_for_device(Device::create(zh1->client, false));
  UpgradeSettings want;
  want.max_poll_failures = 5;
  want.master_reconnect_timeout_ms = 30000;
  want.erase_reconnect_timeout_ms = 65000;
  EXPECT_EQ(fast.context.settings, want);
  EXPECT_EQ(fast.context.serial_number, "ZH2K7A04");
  EXPECT_EQ(fast.reserved, 0u);
  EXPECT_EQ(slow.context.settings, UpgradeSettings{}) << "the defaults: 3 polls, 15 s";
  EXPECT_FALSE(slow.context.handle_flag);
}

}  // namespace
}  // namespace blocking_calls_test
}  // namespace zarn::sdk
