// The SDK device handle against the simulator: naming, type code, raw access by path and the listings.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "device/action_resources.hpp"
#include "zarn/client/backend/backend_ops.hpp"
#include "zarn/sim/sim_device.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
#include "zarn/sdk/virtual_resources.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::sdk {
namespace device_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;

using sim::test::SimDevice;

// A ZH2 with an action resource and one that cannot be executed added.
std::unique_ptr<SimDevice> connect_zh2() {
  return sim::test::connect_sim(sim::DeviceType::Zh2, {.sn = "ZH2K0001", .setup = test::add_action_resources});
}

TEST(DeviceTypeCode, LowByteOfTheReportedTypeElseTheBackendDecides) {
  struct Case {
    std::optional<std::uint16_t> type;
    bool custom;
    DeviceType code;
  };
  const Case cases[] = {
      {1, false, kDeviceGlove}, {2, false, kDeviceZh2}, {3, false, kDeviceZh1}, {0, false, kDeviceUndetermined},
      {0x0102, false, kDeviceZh2}, {2, true, kDeviceZh2},  // reported information wins over the backend
      {std::nullopt, true, kDeviceZh1}, {std::nullopt, false, kDeviceUndetermined},
  };
  for (const auto& c : cases) {
    std::optional<client::DeviceInfo> info;
    if (c.type) {
      info.emplace();
      info->device_type = *c.type;
    }
    EXPECT_EQ(device_type_code(info, c.custom), c.code) << (c.type ? *c.type : -1) << " custom=" << c.custom;
  }
}

// A backend that serves nothing: enough for a record that is only looked at.
class IdleBackend : public client::BackendOps {
 public:
  std::expected<std::vector<std::uint8_t>, client::ClientError> get(std::string_view p) override { return fail(p); }
  std::expected<void, client::ClientError> set(std::string_view p, std::span<const std::uint8_t>) override {
    return fail(p);
  }
  std::expected<client::RawSubscription, client::ClientError> subscribe(std::string_view p) override { return fail(p); }
  std::expected<void, client::ClientError> publish(std::string_view p, std::span<const std::uint8_t>) override {
    return fail(p);
  }
  std::expected<void, client::ClientError> disconnect() override { return {}; }
  bool is_connected() const override { return true; }
  const client::DeviceCapability& capability() const override { return table_; }
  rt::mpsc::Sender<std::uint16_t> stream_cancel_sender() override { return rt::mpsc::channel<std::uint16_t>(4).first; }
  std::expected<std::shared_ptr<client::BackendOps>, client::ClientError> clone_for_publish() override {
    return std::unexpected(client::ClientError::unsupported("idle"));
  }
  std::shared_ptr<void> arc_self() const override { return nullptr; }

 private:
  static std::unexpected<client::ClientError> fail(std::string_view p) {
    return std::unexpected(client::ClientError::path_not_found(std::string(p)));
  }
  client::DeviceCapability table_;
};

TEST(DeviceTypeCode, TheHandleWarnsOnlyWhereTheCodeIsAGuess) {
  constexpr std::string_view kRange = "Device type value exceeds supported range";
  constexpr std::string_view kNoInfo = "Device info unavailable; using default device class";
  struct Case {
    bool custom;
    std::optional<std::uint16_t> type;
    DeviceType code;
    std::string_view warning;  // empty: none
  };
  for (const Case& c : {Case{false, std::nullopt, kDeviceUndetermined, kNoInfo}, Case{true, std::nullopt, kDeviceZh1, ""},
                        Case{false, 0x0102, kDeviceZh2, kRange}, Case{false, 1, kDeviceGlove, ""}}) {
    client::ClientDevice::Parts parts;
    if (c.custom) parts.backend = client::CustomBackend{std::make_shared<IdleBackend>()};
    parts.alias = "typed";
    parts.serial_number = "ZX0TYPE" + std::to_string(c.code);
    if (c.type) {
      parts.device_info.emplace();
      parts.device_info->device_type = *c.type;
    }
    rt::log::Capture cap;
    auto dev = Device::create(std::make_shared<client::ClientDevice>(std::move(parts)), false);
    EXPECT_EQ(dev.type_code(), c.code);
    std::size_t warnings = 0;
    for (const auto& r : cap.records()) warnings += r.level == rt::log::Level::Warn && r.target == "zarn_sdk::device";
    EXPECT_EQ(warnings, c.warning.empty() ? 0u : 1u) << c.code;
    if (!c.warning.empty()) {
      EXPECT_TRUE(cap.contains(rt::log::Level::Warn, "zarn_sdk::device", c.warning));
    }
  }
}

TEST(DeviceHandedness, FourthCharacterOfTheSerial) {
  EXPECT_EQ(handedness_from_serial("ZH2K0001"), "right");
  EXPECT_EQ(handedness_from_serial("ZG1J0042"), "left");
  EXPECT_EQ(handedness_from_serial("ZH2X0001"), "");
  EXPECT_EQ(handedness_from_serial("ZG1"), "");
  EXPECT_EQ(handedness_from_serial(""), "");
}

TEST(DeviceSim, NameTypeAndRawGetSetByPath) {
  auto d = connect_zh2();
  ASSERT_TRUE(d);
  auto dev = Device::create(d->client, true);
  EXPECT_EQ(dev.name(), "ZH2K0001");
  EXPECT_EQ(dev.type_code(), kDeviceZh2);
  EXPECT_TRUE(dev.shared());

  auto before = dev.get_raw("sim.counter");  // dots become slashes
  ASSERT_TRUE(before.has_value()) << before.error().text;
  EXPECT_EQ(*before, (std::vector<std::uint8_t>{0}));
  const std::uint8_t five[] = {5};
  ASSERT_TRUE(dev.set_raw("sim/counter", five));
  auto after = dev.get_raw("sim/counter");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, (std::vector<std::uint8_t>{5}));

  auto copy = dev;  // a clone sees the same device
  EXPECT_EQ(copy.get_raw("sim.counter"), after);
}

TEST(DeviceSim, RawPathErrorsNameThePathAsWritten) {
  auto d = connect_zh2();
  ASSERT_TRUE(d);
  auto dev = Device::create(d->client, true);
  const std::uint8_t one[] = {1};

  auto missing = dev.get_raw("imu_mount.palm.b_palm");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), SdkError::path_not_found("imu_mount.palm.b_palm"));
  auto missing_set = dev.set_raw("no.such", one);
  ASSERT_FALSE(missing_set.has_value());
  EXPECT_EQ(missing_set.error(), SdkError::path_not_found("no.such"));

  for (std::string_view bad : {"/x", ""}) {
    auto r = dev.get_raw(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, SdkErrorKind::InvalidPathFormat) << bad;
    auto s = dev.set_raw(bad, one);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error().kind, SdkErrorKind::InvalidPathFormat) << bad;
  }
}

TEST(DeviceSim, RawAccessWarnsAboutADeprecatedPath) {
  auto d = connect_zh2();
  ASSERT_TRUE(d);
  auto dev = Device::create(d->client, true);
  rt::log::Capture cap;
  EXPECT_EQ(dev.get_raw("calibration.tip_offsets").error(), SdkError::path_not_found("calibration.tip_offsets"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, "zarn_sdk::device",
                           "Param 'calibration.tip_offsets' is deprecated and no longer consumed by SDK; use "
                           "'calibration.hand_model_path' instead"));
}

TEST(DeviceSim, HandSideAsTheDeviceReportsIt) {
  auto d = connect_zh2();
  ASSERT_TRUE(d);
  auto side = Device::create(d->client, true).hand_side();
  ASSERT_TRUE(side.has_value()) << side.error().to_string();
  EXPECT_EQ(side->side, Handedness::Right);
  EXPECT_EQ(side->value, 2u);
}

TEST(DeviceSim, ExecuteNeedsAnActionResource) {
  auto d = connect_zh2();
  ASSERT_TRUE(d);
  auto dev = Device::create(d->client, true);

  ASSERT_TRUE(dev.execute("test/act")) << "an action resource is triggered";
  auto value = d->sim->model().resource("test/act");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->value, (std::vector<std::uint8_t>{1})) << "by a bool SET true";

  auto denied = dev.execute("test/ro");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), SdkError::access_denied("test/ro", "ACTION"));
  EXPECT_EQ(denied.error().to_string(), "Access denied for 'test/ro': resource does not support ACTION operation");

  auto missing = dev.execute("test/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), SdkError::path_not_found("test/none"));
  auto bad = dev.execute("/test/act");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, SdkErrorKind::InvalidPathFormat);
}

TEST(DeviceSim, ListingsRealResourcesThenTheTypesVirtualRows) {
  auto d = connect_zh2();
  ASSERT_TRUE(d);
  auto dev = Device::create(d->client, true);
  const auto table = d->client->capability().resources;
  const auto& hub = subscription_hub();
  const auto rows = hub->available_virtual_resources(dev.name(), false);
  const auto internal_rows = hub->available_virtual_resources(dev.name(), true);
  ASSERT_FALSE(rows.empty()) << "the ZH2's joint_states and joint_diagnostics, computed from realtime_stream";

  const auto listed = dev.list_resources();
  const auto all = dev.list_resources(true);
  ASSERT_EQ(listed.size(), table.size() + rows.size());
  ASSERT_EQ(all.size(), table.size() + internal_rows.size());
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(listed[i].name, table[i].path) << i;
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(listed[table.size() + i], rows[i]) << i;

  const auto topics = dev.list_topics();
  EXPECT_TRUE(std::ranges::any_of(topics, [](const TopicInfo& t) { return t.name == "joint_states"; }))
      << "a virtual topic whose dependency the device has";

  auto counter = dev.has_resource("/sim.counter");
  ASSERT_TRUE(counter.has_value());
  EXPECT_TRUE(counter->can_get);
  EXPECT_TRUE(counter->can_set);
  EXPECT_FALSE(counter->can_exec);
  EXPECT_EQ(dev.has_resource("test/act")->can_exec, true);
  EXPECT_EQ(dev.has_resource("nothing/here").error(), ResourcePresence::Absent);

  for (const auto& t : dev.list_topics()) {
    EXPECT_TRUE(t.can_sub || t.can_pub) << t.name;
    EXPECT_FALSE(t.global);
  }
}

}  // namespace
}  // namespace device_test
}  // namespace zarn::sdk
