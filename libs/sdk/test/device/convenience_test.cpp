// The device convenience operations against simulated ZH2 hands: the flash key-value read, which fingertip
// sensors are fitted, the fault commands and the joint-command publisher; and the small builders beside them.

#include <gtest/gtest.h>

#include <map>

#include "../../../client/test/manager/fake_backend.hpp"
#include "device/postcard_bytes.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/payload.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/convenience.hpp"
#include "zarn/sdk/device/observe_published.hpp"
#include "zarn/sdk/execute/feedback.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::sdk {
namespace convenience_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
namespace msg = client::msg;
using sim::test::connect_sim_device;
using test::postcard;

// The resource id of every GET and SET request the simulator received, in order, with its type.
std::vector<std::pair<std::uint8_t, std::uint16_t>> requests(const sim::Simulator& s) {
  std::vector<std::pair<std::uint8_t, std::uint16_t>> out;
  for (const auto& f : s.log().received()) {
    if ((f.header.msg_type != msg::GET && f.header.msg_type != msg::SET) || (f.header.flags & 1) != 0) continue;
    if (f.header.msg_type == msg::SET) {  // the fixed form: kind, reserved and the id, little-endian
      if (f.payload.size() >= 5) out.emplace_back(msg::SET, f.payload[3] | f.payload[4] << 8);
      continue;
    }
    auto d = core::decode_postcard<core::RequestDescriptor>(f.payload);
    EXPECT_TRUE(d);
    if (d) out.emplace_back(f.header.msg_type, d->resource_id);
  }
  return out;
}

TEST(Convenience, FlashKeyValueReadsEveryReplyForm) {
  const std::map<std::array<std::uint8_t, 2>, std::vector<std::uint8_t>> table = {
      {{1, 1}, {0x05, 0x01, 0x34, 0x12, 0x00, 0x00}},
      {{1, 2}, {0x01, 0x34, 0x12, 0x00, 0x00}},
      {{1, 3}, {0x01, 0x34, 0x12, 0x00}},
      {{2, 2}, {0x07, 0x00, 0x00, 0x00, 0x00}},
      {{2, 3}, {0x02, 0x78, 0x56, 0x34, 0x12}},
  };
  auto d = connect_sim_device(sim::DeviceType::Zh2, {.setup = [&](sim::DeviceModel& m) {
    ASSERT_TRUE(sim::add_flash_kv(m, table));
  }});
  ASSERT_TRUE(d);
  using W = FlashKvValue::Width;
  struct Case {
    std::uint8_t a, b;
    std::expected<FlashKvValue, SdkError> want;
  };
  const Case cases[] = {
      {1, 1, FlashKvValue{W::U16, 0x1234}},
      {1, 2, FlashKvValue{W::U16, 0x1234}},
      {1, 3, std::unexpected(SdkError::flash_kv_reply_too_short(4))},
      {2, 1, std::unexpected(SdkError::flash_kv_key_absent())},
      {2, 2, std::unexpected(SdkError::flash_kv_unsupported_kind(7))},
      {2, 3, FlashKvValue{W::U32, 0x12345678}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flash_log_kv_read(*d->device, c.a, c.b), c.want) << int(c.a) << "," << int(c.b);
  }
  EXPECT_EQ(SdkError::flash_kv_reply_too_short(4).to_string(), "response too short: 4 bytes (expected 5)");
  EXPECT_EQ(SdkError::flash_kv_reply_too_short(4).debug(), "FlashKvReplyTooShort { length: 4 }");
  EXPECT_EQ(SdkError::flash_kv_key_absent().to_string(), "KV not found");
  EXPECT_EQ(SdkError::flash_kv_unsupported_kind(7).to_string(), "invalid kind: 7");

  d->sim->log().clear();
  ASSERT_TRUE(flash_log_kv_read(*d->device, 1, 2));
  EXPECT_EQ(requests(*d->sim), (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{msg::SET, 41}, {msg::GET, 42}}))
      << "the key is written before the value is read";

  auto plain = connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(plain);
  EXPECT_EQ(flash_log_kv_read(*plain->device, 1, 1).error().kind, SdkErrorKind::PathNotFound)
      << "the SET's error, unchanged";
}

TEST(Convenience, FingertipFlagsFromTheDevicesOwnByteElseNodeOnline) {
  constexpr std::uint16_t kNodeOnlineId = 13;
  struct Case {
    const char* name;
    std::function<void(sim::DeviceModel&)> setup;
    std::array<bool, 5> want;
    bool reads_node_online;
  };
  const Case cases[] = {
      {"no fingertip fitted", {}, {false, false, false, false, false}, true},
      {"all five fitted", [](sim::DeviceModel& m) { ASSERT_TRUE(sim::fit_fingertip_tactile(m)); },
       {true, true, true, true, true}, true},
      {"the thumb's node alone",
       [](sim::DeviceModel& m) { ASSERT_TRUE(m.set_value("node_online", postcard(std::uint32_t{1u << 4}))); },
       {true, false, false, false, false}, true},
      {"tactile_online 0b10101", [](sim::DeviceModel& m) { ASSERT_TRUE(sim::add_tactile_online(m, 0b10101)); },
       {true, false, true, false, true}, false},
  };
  for (const auto& c : cases) {
    auto d = connect_sim_device(sim::DeviceType::Zh2, {.setup = c.setup});
    ASSERT_TRUE(d) << c.name;
    d->sim->log().clear();
    auto flags = fingertip_tactile_online(*d->device);
    ASSERT_TRUE(flags) << c.name << ": " << flags.error().to_string();
    EXPECT_EQ(flags->online, c.want) << c.name;
    bool node_online_read = false;
    for (const auto& [type, id] : requests(*d->sim)) node_online_read |= type == msg::GET && id == kNodeOnlineId;
    EXPECT_EQ(node_online_read, c.reads_node_online) << c.name;
  }
  auto d = connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d->sim->model().remove_resource("node_online"));
  auto failed = fingertip_tactile_online(*d->device);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("Resource not found"), std::string::npos) << "the read's error";
}

TEST(Convenience, FaultCommandsAndTheJointCommandPublisher) {
  auto d = connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  d->sim->log().clear();
  log::Capture cap;
  ASSERT_TRUE(clear_fault(*d->device));
  ASSERT_TRUE(emergency_stop(*d->device));
  EXPECT_TRUE(cap.contains(log::Level::Info, "zarn_sdk::device", "[right] SET clear_fault = [] -> ok"));
  EXPECT_TRUE(cap.contains(log::Level::Info, "zarn_sdk::device", "[right] SET emergency_stop = [] -> ok"));
  std::vector<std::size_t> set_lengths;
  for (const auto& f : d->sim->log().received()) {
    if (f.header.msg_type == msg::SET && (f.header.flags & 1) == 0) set_lengths.push_back(f.payload.size());
  }
  EXPECT_EQ(set_lengths, (std::vector<std::size_t>{core::kRequestDescriptorLen, core::kRequestDescriptorLen}))
      << "two SETs with an empty value";

  ASSERT_TRUE(d->sim->model().remove_resource("clear_fault"));
  auto gone = clear_fault(*d->device);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(cap.contains(log::Level::Info, "zarn_sdk::device", "[right] SET clear_fault = [] -> err: "));

  auto publisher = open_joint_command_publisher(*d->device);
  ASSERT_TRUE(publisher) << publisher.error().to_string();
  core::schemas::JointCommandFrame frame;
  for (std::uint32_t i = 0; i < 3; ++i) {
    frame.seq = i;
    ASSERT_TRUE(publisher->publish(frame));
  }
  EXPECT_TRUE(sim::test::eventually([&] {
    for (const auto& s : d->sim->streams()) {
      if (s.kind == sim::StreamKind::Published && s.path == "joint_command") return s.received == 3;
    }
    return false;
  }));

  // The device advertises joint_command as publishable JointCommandFrame: the checks pass and the backend
  // (a native connection) refuses; another type is a schema mismatch.
  EXPECT_EQ(observe_published<core::schemas::JointCommandFrame>(*d->device, "joint_command").error().kind,
            SdkErrorKind::UnsupportedOperation);
  EXPECT_EQ(observe_published<core::schemas::JointStateFrame>(*d->device, "joint_command").error(),
            SdkError::schema_mismatch(330, 315, "joint_command"));
}

TEST(Convenience, ProtocolNameListingsAndTheDirectRead) {
  auto fake = client::test::fake_device("x", "ZH2K0F01");
  EXPECT_EQ(device_protocol_name(*fake.record), "zarn-proto") << "no device information";

  auto d = connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  EXPECT_EQ(device_protocol_name(*d->device), d->client->device_info()->model);
  const auto all = list_all_resources(*d->device);
  EXPECT_EQ(all.size(), d->device->list_resources(true).size());
  EXPECT_EQ(list_topics_with_virtual(*d->device).size(), d->device->list_topics().size());

  // The path goes out as given: "sim/counter" is found, its '.' form is not rewritten.
  EXPECT_EQ(device_get_raw_direct(*d->device, "sim/counter").value(), postcard(std::uint16_t{0}));
  EXPECT_EQ(device_get_raw_direct(*d->device, "sim.counter").error().kind, SdkErrorKind::PathNotFound);
  EXPECT_EQ(d->device->get_raw("sim.counter").value(), postcard(std::uint16_t{0})) << "the checked read rewrites";

  auto copy = device_from_client(d->client);
  EXPECT_EQ(copy.name(), d->device->name());
  EXPECT_TRUE(copy.shared());
}

TEST(Convenience, FieldBuildersAndTheDeviceContext) {
  auto map = typed_fields_with_u8(typed_fields_new("calibration"), "state", 1);
  map = typed_fields_with_bool(std::move(map), "done", false);
  map = typed_fields_with_f64(std::move(map), "error_mm", 1.5);
  map = typed_fields_with_bool(std::move(map), "done", true);    // replaced
  map = typed_fields_with_f64(std::move(map), "state", 2.0);     // another type under an existing key
  ASSERT_EQ(map.fields.size(), 3u);
  struct Want {
    const char* key;
    std::uint16_t tag;
    TypedValue value;
  };
  const Want wants[] = {{"state", 10, typed_value_from_f64(2.0)},
                        {"done", 11, typed_value_from_bool(true)},
                        {"error_mm", 10, typed_value_from_f64(1.5)}};
  for (const auto& w : wants) {
    ASSERT_TRUE(map.fields.contains(w.key)) << w.key;
    EXPECT_EQ(map.fields.at(w.key).schema_id, w.tag) << w.key;
    EXPECT_EQ(map.fields.at(w.key), w.value) << w.key;
  }
  EXPECT_EQ(typed_fields_get_f64(map, "state"), 2.0);
  EXPECT_EQ(typed_fields_get_u8(map, "state"), std::nullopt) << "the u8 is gone";
  EXPECT_EQ(typed_fields_get_bool(map, "done"), true);
  EXPECT_EQ(typed_value_from_u8(1).schema_id, 1);
  EXPECT_EQ(typed_value_from_string("x").schema_id, 12);

  EXPECT_EQ(optional_device_context(std::nullopt), std::nullopt);
  EXPECT_EQ(optional_device_context("ZH2K0C99"), std::nullopt) << "not registered";
  telemetry::DeviceTelemetryContext ctx;
  ctx.device_side = "right";
  ctx.firmware_version = "2.8.0";
  telemetry::register_device_context("ZH2K0C01", ctx);
  auto found = optional_device_context("ZH2K0C01");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->firmware_version, "2.8.0");
  EXPECT_FALSE(found->close_reported);

  rt::RuntimeOptions options;
  options.workers = 1;
  auto runtime = rt::Runtime::multi_thread(std::move(options)).value();
  (void)connect_close_telemetry(*runtime, "ZH2K0C01", 1).join_blocking();
  EXPECT_TRUE(optional_device_context("ZH2K0C01")->close_reported);
  EXPECT_FALSE(telemetry::mark_connect_close_reported("ZH2K0C01")) << "reported once";
  (void)connect_close_telemetry(*runtime, "ZH2K0C99", 0).join_blocking();  // no context: nothing to do
  runtime->shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace convenience_test
}  // namespace zarn::sdk
