// The device handle's typed SUBSCRIBE: which pipeline serves a topic, and the checks of a real topic. The
// devices are custom-backend records with a table of the test's own.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/client/backend/backend_ops.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/core/schemas/tactile.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/sdk/device/observe_published.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "zarn/sdk/subscription/collect_frames.hpp"

#include <atomic>

#include "zarn/client/manager/client_device.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/mpsc.hpp"

namespace zarn::sdk {
namespace typed_subscribe_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
namespace schemas = core::schemas;
using client::ResourceEntry;
// The tests feed a device table to the typed subscribe, observe and collect functions and check
// which rule accepts or refuses each topic. TestDevice wraps a TableBackend in a client record and
// builds a Device from it, which also registers the device with the shared subscription hub.
// Results are then read from the returned error, from log records under this target, and from the
// hub's reference counts. Because the hub is shared, devices use distinct serial numbers and are
// unregistered when they go out of scope.
constexpr std::string_view kDevice = "zarn_sdk::device";

// A backend with no device behind it. Reads, writes and publishes succeed without doing anything;
// what matters is the resource table it reports, the connected flag, and the feed through which a
// test plays the device.
class TableBackend final : public client::BackendOps {
 public:
  explicit TableBackend(std::vector<ResourceEntry> rows) { table_.resources = std::move(rows); }
  // Public so that a test can drop the connection in the middle. It is atomic because the library
  // may read it from another thread.
  std::atomic<bool> connected{true};
  // Just the sending end is kept; each subscribe call makes its own receiver. The capacity of 4096
  // is far above the 117 frames that CollectFrames sends in a round.
  rt::broadcast::Sender<client::RawStreamMessage> feed = rt::broadcast::channel<client::RawStreamMessage>(4096).first;

  std::expected<std::vector<std::uint8_t>, client::ClientError> get(std::string_view) override { return {}; }
  std::expected<void, client::ClientError> set(std::string_view, std::span<const std::uint8_t>) override { return {}; }
  // The path is ignored, so every subscription listens to the same feed. Whether the path exists
  // and may be subscribed to has to be decided by the caller from the table.
  std::expected<client::RawSubscription, client::ClientError> subscribe(std::string_view) override {
    return client::RawSubscription{7, feed.subscribe()};
  }
  std::expected<void, client::ClientError> publish(std::string_view, std::span<const std::uint8_t>) override {
    return {};
  }
  std::expected<void, client::ClientError> disconnect() override { return {}; }
  bool is_connected() const override { return connected; }
  const client::DeviceCapability& capability() const override { return table_; }
  rt::mpsc::Sender<std::uint16_t> stream_cancel_sender() override { return cancel_.first; }
  std::expected<std::shared_ptr<client::BackendOps>, client::ClientError> clone_for_publish() override {
    return std::unexpected(client::ClientError::of(client::ClientError::Kind::NoData));
  }
  std::shared_ptr<void> arc_self() const override { return nullptr; }

 private:
  client::DeviceCapability table_;
  // Both ends are members, so the receiver lives as long as the backend although nothing here
  // reads from it.
  std::pair<rt::mpsc::Sender<std::uint16_t>, rt::mpsc::Receiver<std::uint16_t>> cancel_ =
      rt::mpsc::channel<std::uint16_t>(64);
};

// With sub set to false the row is still advertised but has GET access, which is how the tests get
// a topic that exists and yet refuses SUBSCRIBE.
ResourceEntry topic(std::string path, std::uint16_t schema, bool sub = true, std::uint8_t format = 0) {
  ResourceEntry e;
  e.path = std::move(path);
  e.schema_id = schema;
  e.access = sub ? client::access::kSub : client::access::kGet;
  e.format = format;
  return e;
}

// Waits up to about ten seconds, 5000 rounds of 2 ms. On success f is called once more for the
// return value, so the condition must stay true once it has become true and must be harmless to
// evaluate again.
template <class F>
bool test_eventually(F f) {
  for (int i = 0; i < 5000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return f();
}

// Keeps its own pointer to the backend, so a test can send frames or drop the connection after the
// device has been built.
struct TestDevice {
  std::shared_ptr<TableBackend> backend;
  std::optional<Device> device;
  TestDevice(std::string sn, std::uint16_t type, std::vector<ResourceEntry> rows)
      : backend(std::make_shared<TableBackend>(std::move(rows))) {
    client::DeviceInfo info;
    info.device_type = type;
    // The record gets its capability table from the backend, so both describe the same rows.
    auto record = std::make_shared<client::ClientDevice>(client::ClientDevice::Parts{
        client::CustomBackend{backend}, "test", sn, client::DeviceEndpoint{}, info, backend->capability(), false});
    device.emplace(Device::create(record, true));
  }
  // Runs before the members are destroyed, so the device can still give its name. Without it the
  // hub would keep the entry after the test.
  ~TestDevice() { subscription_hub()->unregister_device(device->name()); }
};

TEST(TypedSubscribe, TheVirtualPipelineUnlessARealResourceShadowsIt) {
  struct Case {
    const char* name;
    std::vector<ResourceEntry> extra;
    bool virtual_pipeline;
    log::Level record;
  };
  // A real resource takes over just when it is subscribable and has the virtual topic's schema,
  // 261. Each of the last three rows breaks one of these conditions and expects a warning; Off
  // means that no log record is checked.
  const Case cases[] = {
      {"not advertised", {}, true, log::Level::Off},
      {"advertised, subscribable, same schema", {topic("imu_data/palm", 261)}, false, log::Level::Info},
      {"advertised with schema 0", {topic("imu_data/palm", 0)}, true, log::Level::Warn},
      {"advertised without subscribe access", {topic("imu_data/palm", 261, false)}, true, log::Level::Warn},
      {"advertised with another schema", {topic("imu_data/palm", 260)}, true, log::Level::Warn},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto rows = c.extra;
    // The raw stream is the input of the virtual pipeline. It is present in each case, so the
    // subscription below can succeed whichever way the choice goes.
    rows.push_back(topic("imu_raw/palm", 261));
    // Each case gets its own serial, ZG1SHAD0 to ZG1SHAD4, so no hub state carries over.
    TestDevice d("ZG1SHAD" + std::to_string(n++), 1, rows);
    log::Capture cap;
    EXPECT_EQ(device_prefers_virtual(*d.device, "imu_data/palm"), c.virtual_pipeline) << c.name;
    if (c.record == log::Level::Info) {
      EXPECT_TRUE(cap.contains(log::Level::Info, kDevice,
                               "'imu_data/palm' is provided by the device as a real resource; subscribing to it "
                               "instead of the virtual pipeline"))
          << c.name;
    } else if (c.record == log::Level::Warn) {
      // Counted before the subscription below, which may make the same decision again.
      EXPECT_EQ(cap.count(log::Level::Warn, kDevice, "but it cannot shadow the virtual definition"), 1u) << c.name;
    }
    // Must stay in scope until the hub is asked, since the virtual entry exists through this
    // subscription.
    auto sub = device_subscribe_typed<schemas::ImuData>(*d.device, "imu_data/palm");
    EXPECT_TRUE(sub.has_value()) << c.name << ": " << (sub ? "" : sub.error().to_string());
    // The hub's virtual entry shows which pipeline was taken.
    EXPECT_EQ(subscription_hub()->virtual_ref_count(d.device->name(), "imu_data/palm").has_value(),
              c.virtual_pipeline)
        << c.name;
  }
  // 0x0105 is 261, so this device may shadow the virtual topic while the next one, with schema 0,
  // may not. The capture spans both, and the serial in the text ties the warning to the second.
  TestDevice d("ZG1SHADW", 1, {topic("imu_data/palm", 0x0105, true)});
  log::Capture cap;
  device_prefers_virtual(*d.device, "imu_data/palm");
  TestDevice w("ZG1SHADX", 1, {topic("imu_data/palm", 0, true)});
  device_prefers_virtual(*w.device, "imu_data/palm");
  EXPECT_TRUE(cap.contains(log::Level::Warn, kDevice,
                           "[ZG1SHADX] device provides real resource 'imu_data/palm' but it cannot shadow the virtual "
                           "definition (can_sub=true, schema_id=0x0000, virtual output 0x0105); keeping virtual "
                           "subscription"));
}

TEST(TypedSubscribe, RealTopicChecks) {
  // One row for each rule: a plain topic, one with schema 0 and payload format 1, and one without
  // subscribe access.
  TestDevice d("ZH1TYPED", 3,
               {topic("joint_states", 529), topic("any", 0, true, 1), topic("status", 533, false)});
  log::Capture cap;
  auto bad = device_subscribe_typed<schemas::HandJointStates>(*d.device, "/joint_states");
  EXPECT_EQ(bad.error().kind, SdkErrorKind::InvalidPathFormat);
  EXPECT_TRUE(cap.contains(log::Level::Info, kDevice, "[ZH1TYPED] SUBSCRIBE /joint_states")) << "written first";
  EXPECT_EQ(device_subscribe_typed<schemas::HandJointStates>(*d.device, "nope").error(),
            SdkError::path_not_found("nope"));
  EXPECT_EQ(device_subscribe_typed<schemas::TactileGloveStatus>(*d.device, "status").error(),
            SdkError::access_denied("status", "SUB"));
  // The arguments are the schema of the requested type, then the advertised one: 261 against 529.
  EXPECT_EQ(device_subscribe_typed<schemas::ImuData>(*d.device, "joint_states").error(),
            SdkError::schema_mismatch(261, 529, "joint_states"));
  auto any = device_subscribe_typed<schemas::ImuData>(*d.device, "any");
  ASSERT_TRUE(any.has_value()) << "schema 0 takes any type";
  EXPECT_EQ(any->data_format(), 1) << "the resource's payload encoding";
  // Both handles are held at the same time; the hub counts two references to a single entry.
  auto a = device_subscribe_typed<schemas::HandJointStates>(*d.device, "joint_states");
  auto b = device_subscribe_typed<schemas::HandJointStates>(*d.device, "joint_states");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(subscription_hub()->real_ref_count("ZH1TYPED", "joint_states"), 2u) << "one shared device stream";
  // Path, access and type are all valid here, as the two subscriptions above show, so the lost
  // connection is the one reason left for a refusal.
  d.backend->connected = false;
  EXPECT_EQ(device_subscribe_typed<schemas::HandJointStates>(*d.device, "joint_states").error(),
            SdkError::disconnected());
}

// Nothing is subscribed in this test. What the hub knows about the device comes from building the
// handle alone.
TEST(TypedSubscribe, TheDeviceIsRegisteredWithTheHubWhenBuilt) {
  TestDevice d("ZG1REG01", 1, {topic("imu_raw/palm", 261), topic("hand_side", 12, false)});
  const auto& hub = subscription_hub();
  EXPECT_EQ(hub->registered_device_type("ZG1REG01"), 1);
  EXPECT_TRUE(hub->sdk_param_store_of("ZG1REG01"));
  EXPECT_TRUE(device_is_virtual_resource(*d.device, "tf"));
  auto topics = hub->available_virtual_topics("ZG1REG01", false);
  std::vector<std::string> names;
  for (const auto& t : topics) names.push_back(t.name);
  // The comparison covers the order as well as the names.
  EXPECT_EQ(names, (std::vector<std::string>{"tf_static", "imu_data/palm", "tf"}))
      << "what the device's resources make available";
  // The call succeeds with an empty optional inside: the topic is known, but no rate has been
  // requested for it.
  EXPECT_EQ(hub->get_stream_rate("ZG1REG01", "imu_raw/palm").value(), std::nullopt) << "a known real topic";
}

// Overwrites the access that topic() set, so the row allows PUB and neither GET nor SUB.
ResourceEntry published(std::string path, std::uint16_t schema, std::uint8_t format = 0) {
  ResourceEntry e = topic(std::move(path), schema, false, format);
  e.access = client::access::kPub;
  return e;
}

TEST(ObservePublished, ChecksInOrderAndTheBackendLast) {
  TestDevice d("ZH2OBS01", 4,
               {published("joint_command", 315), topic("joint_states", 330), published("anything", 0)});
  // The refusal of this custom backend comes after the path, access and schema checks. Getting it
  // therefore proves that a topic passed them, and the next test relies on this.
  const auto unsupported =
      SdkError::unsupported_operation("published observation requires an existing shared Zenoh session");
  struct Case {
    std::string path;
    SdkErrorKind kind;
    std::string text;
  };
  // Ordered by the check that stops each path: format, existence, access, then the backend.
  // "anything" has schema 0 and so gets as far as "joint_command" does.
  const Case cases[] = {
      {"", SdkErrorKind::InvalidPathFormat, "Invalid path format '': path cannot be empty"},
      {"/x", SdkErrorKind::InvalidPathFormat, "Invalid path format '/x': topic path must not start with '/'"},
      {"nope", SdkErrorKind::PathNotFound, "Path not found: nope"},
      {"joint_states", SdkErrorKind::AccessDenied,
       "Access denied for 'joint_states': resource does not support PUB operation"},
      {"joint_command", SdkErrorKind::UnsupportedOperation, unsupported.to_string()},
      {"anything", SdkErrorKind::UnsupportedOperation, unsupported.to_string()},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a line left by an earlier path cannot satisfy the check.
    log::Capture cap;
    auto r = observe_published<schemas::JointCommandFrame>(*d.device, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    // Compares the beginning only, which lets the full message carry more text after it.
    EXPECT_TRUE(r.error().to_string().starts_with(c.text)) << r.error().to_string();
    EXPECT_TRUE(cap.contains(log::Level::Info, kDevice, "[ZH2OBS01] OBSERVE PUBLISHED " + c.path))
        << "written before any check: '" << c.path << "'";
  }
  // Access is checked before the schema: the wrong type on a row without publish access is AccessDenied.
  EXPECT_EQ(observe_published<schemas::ImuData>(*d.device, "joint_states").error(),
            SdkError::access_denied("joint_states", "PUB"));
  // An empty optional, not a count of zero: the refused observations created no entry.
  EXPECT_EQ(subscription_hub()->real_ref_count("ZH2OBS01", "joint_command"), std::nullopt) << "no hub state";
}

TEST(ObservePublished, TheSchemaRuleWidensOnlyForAByteList) {
  TestDevice d("ZH2OBS02", 4,
               {published("id0", 0), published("id1", 1), published("id2", 2), published("raw", 330, 2),
                published("list21", 21), published("json21", 21, 1), published("list20", 20)});
  const auto passes = [](const auto& r) {
    return !r && r.error().kind == SdkErrorKind::UnsupportedOperation;  // the checks passed, the backend refused
  };
  // A row with schema 0 accepts the type, as does one with the type's own id, 1. Id 2 is refused.
  EXPECT_TRUE(passes(observe_published<std::uint8_t>(*d.device, "id0")));
  EXPECT_TRUE(passes(observe_published<std::uint8_t>(*d.device, "id1")));
  EXPECT_EQ(observe_published<std::uint8_t>(*d.device, "id2").error().to_string(),
            "Schema mismatch at 'id2': expected 0x0001, got 0x0002");
  // The row has schema 330 and format 2. A byte list may read it in that format whatever the id
  // says.
  EXPECT_TRUE(passes(observe_published<std::vector<std::uint8_t>>(*d.device, "raw"))) << "le_bytes, any id";
  // Neither format 0 nor format 1 widens the rule: the byte list's own id is 0x0011, the rows have
  // 21, which is 0x0015, and both are refused.
  for (const char* path : {"list21", "json21"}) {
    EXPECT_EQ(observe_published<std::vector<std::uint8_t>>(*d.device, path).error(),
              SdkError::schema_mismatch(0x0011, 0x0015, path));
  }
  EXPECT_EQ(observe_published<std::vector<double>>(*d.device, "list20").error().to_string(),
            "Schema mismatch at 'list20': expected 0x0015, got 0x0014");
  // The same row that the byte list could read. A list of u16 has id 18 and is held to it.
  EXPECT_EQ(observe_published<std::vector<std::uint16_t>>(*d.device, "raw").error(),
            SdkError::schema_mismatch(18, 330, "raw"))
      << "the le_bytes widening is the byte list's alone";
}

TEST(CollectFrames, CountsAndTheFirstErrorWins) {
  // Schema 0 lets the topic be read as u8.
  TestDevice d("ZH1COLL1", 3, {topic("joint_states", 0)});
  rt::RuntimeOptions options;
  options.workers = 2;
  auto runtime = rt::Runtime::multi_thread(std::move(options)).value();
  const auto& hub = subscription_hub();

  // No frame has been sent yet, so a count of zero must finish without waiting for one.
  auto none = runtime->block_on(collect_frames<std::uint8_t>(*d.device, "joint_states", 0));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(hub->real_ref_count("ZH1COLL1", "joint_states")) << "subscribed and released";

  // The result of the send is ignored, because in the round that wants five frames the collector
  // may be gone before the last ones are sent.
  auto send = [&](std::vector<std::uint8_t> payload) {
    (void)d.backend->feed.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(payload)));
  };
  for (std::size_t want : {std::size_t{5}, std::size_t{100}}) {
    auto task = rt::spawn(runtime, collect_frames<std::uint8_t>(*d.device, "joint_states", want));
    // The collector runs on another thread. Frames sent before its subscription exists could be
    // missed, and it would then wait for frames that never come.
    ASSERT_TRUE(test_eventually([&] { return hub->real_ref_count("ZH1COLL1", "joint_states").has_value(); }));
    // 56 good frames, one that cannot be decoded, then 60 good ones. Wanting 5 is satisfied before
    // the bad frame. Wanting 100 is not, and since 56 + 60 = 116 would be enough, skipping the bad
    // frame would return a full result instead of the error.
    for (int i = 0; i < 56; ++i) send({static_cast<std::uint8_t>(i)});
    send({});  // the 57th frame does not decode
    for (int i = 0; i < 60; ++i) send({1});
    auto r = task.join_blocking().value();
    if (want == 5) {
      EXPECT_EQ(r, (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, SdkErrorKind::DeserializeError) << "only the error, no frames";
    }
    // The release must be seen before the next round starts. Otherwise the wait for a subscription
    // at its top could be met by the entry of this round.
    EXPECT_TRUE(test_eventually([&] { return !hub->real_ref_count("ZH1COLL1", "joint_states"); }));
  }
  // Stops the workers while the device and its backend still exist.
  runtime->shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace typed_subscribe_test
}  // namespace zarn::sdk
