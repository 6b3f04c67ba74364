// Typed GET and SET of a device handle against a simulated ZH2: device resources against SDK parameters, the
// refusals that write no line, the default user's hand-model rule and the native-rate synchronisation.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "device/postcard_bytes.hpp"
#include "zarn/sim/sim_device.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/device_info.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/comm_diag.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk {
namespace typed_access_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using sim::test::connect_sim;
using test::postcard;
namespace log = rt::log;
namespace fs = std::filesystem;
// The tests drive one Device handle against a simulated hand and check each outcome from several
// sides: the returned value or error, the bytes in the simulator's model, the handle's parameter
// store, and the log lines written under this target. The fixture gives them a private HOME, and
// hand() builds the simulator with a chosen resource table, so whether a path is advertised is
// decided before the handle exists. Log assertions need a log::Capture that is alive before the
// call they look at.
constexpr std::string_view kTypedAccessTarget = "zarn_sdk::device";
constexpr std::uint8_t kSetRequest = 0x22;

// An empty value is enough for resources that no test reads back, such as the write-only "x/y" or
// the "imu" stream. Readable ones must be given postcard bytes, since typed access decodes them.
sim::Resource resource(std::string path, std::uint16_t id, std::uint16_t schema, sim::Access access,
                       std::vector<std::uint8_t> value = {}) {
  sim::Resource r;
  r.path = std::move(path);
  r.resource_id = id;
  r.schema_id = schema;
  r.access = access;
  r.value = std::move(value);
  return r;
}

// Every test gets a HOME of its own: the parameter store reads and writes its param file there.
class TypedAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/zarn-typed-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // Saved before HOME is overwritten. The optional stays empty when HOME was not set at all,
    // which TearDown needs to tell apart from a HOME that was set.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so later tests would otherwise inherit a HOME
    // that is deleted just below.
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    fs::remove_all(home_);
  }

  // A ZH2 with a write-only resource, an advertised hand-model path and, when asked, the native-rate gear of
  // an "imu" stream of 100 Hz.
  std::unique_ptr<sim::test::SimDevice> hand(const std::string& sn, bool native_rate) {
    // ASSERT_TRUE returns from the function it stands in, which must therefore return void. Here
    // it leaves just the setup lambda: the failure is recorded, but hand() itself carries on.
    auto d = connect_sim(sim::DeviceType::Zh2, {.sn = sn, .setup = [native_rate](sim::DeviceModel& m) {
      ASSERT_TRUE(m.add_resource(resource("x/y", 400, 1, sim::Access::Set)));
      ASSERT_TRUE(m.add_resource(resource("calibration/hand_model_path", 401, 12, sim::Access::ReadWrite,
                                          postcard(std::string("/dev.urdf")))));
      // Without the gear, "rate/imu_native" is not advertised by this setup, and
      // RefusalsBeforeTheOperationWriteNoLine depends on that.
      if (!native_rate) return;
      sim::Resource imu = resource("imu", 402, 261, sim::Access::Sub);
      imu.native_hz = 100;
      ASSERT_TRUE(m.add_resource(imu));
      // The gear starts at the same 100 Hz as the stream's native_hz, and gear_of links the two by
      // the stream's path.
      sim::Resource gear = resource("rate/imu_native", 403, 2, sim::Access::ReadWrite, postcard(std::uint16_t{100}));
      gear.gear_of = "imu";
      ASSERT_TRUE(m.add_resource(gear));
    }});
    // When the connection failed, device_ stays empty and d is null. Tests therefore assert both
    // before they dereference either.
    if (d) device_.emplace(Device::create(d->client, true));
    stop_comm_diag_task(sn);
    return d;
  }

  fs::path home_;
  std::optional<std::string> old_home_;
  // Held by the fixture, so it outlives the simulator, which is a local of the test body.
  std::optional<Device> device_;
};

TEST_F(TypedAccess, AdvertisedPathsReadTheDeviceOthersTheStore) {
  auto d = hand("ZH2K7901", true);
  ASSERT_TRUE(d && device_);
  const Device& dev = *device_;
  log::Capture cap;

  ASSERT_TRUE(dev.set_typed<std::uint16_t>("sim.counter", 42)) << "dots become slashes for the device";
  // Looks into the simulator's model instead of reading back through the handle, so a SET that
  // landed in the store by mistake could not pass.
  EXPECT_EQ(d->sim->model().resource("sim/counter")->value, postcard(std::uint16_t{42}));
  EXPECT_EQ(dev.get_typed<std::uint16_t>("sim.counter").value(), 42);
  // For an ordinary path the line gives the outcome alone. Compare "hand_side" below, whose lines
  // carry the value too.
  EXPECT_TRUE(cap.contains(log::Level::Info, kTypedAccessTarget, "[ZH2K7901] SET sim.counter -> ok"));
  EXPECT_TRUE(cap.contains(log::Level::Info, kTypedAccessTarget, "[ZH2K7901] GET sim.counter -> ok"));

  // An unadvertised path is an SDK parameter, addressed with its dots.
  ASSERT_TRUE(dev.set_typed<float>("algorithms.gain", 1.5f));
  // The float arrives in the store as a double. 1.5 is exact in both types, so the three
  // comparisons can use plain equality.
  EXPECT_EQ(dev.param_store()->get("algorithms.gain"), ParamValue(1.5));
  EXPECT_EQ(dev.get_typed<float>("algorithms.gain").value(), 1.5f);
  EXPECT_EQ(dev.get_typed<double>("algorithms.gain").value(), 1.5);
  EXPECT_EQ(dev.get_typed<std::string>("algorithms.none").error(), SdkError::path_not_found("algorithms.none"));
  EXPECT_TRUE(cap.contains(log::Level::Info, kTypedAccessTarget,
                           "[ZH2K7901] GET algorithms.none -> err: " + SdkError::path_not_found("algorithms.none").to_string()));

  // The parameter log's paths show the value, on the device and in the store alike.
  ASSERT_TRUE(dev.set_typed<std::string>("hand_side", "left"));
  EXPECT_TRUE(cap.contains(log::Level::Info, kTypedAccessTarget, "[ZH2K7901] SET hand_side = \"left\" -> ok"));
  EXPECT_TRUE(dev.get_typed<std::string>("hand_side").has_value());
  EXPECT_TRUE(cap.contains(log::Level::Info, kTypedAccessTarget, "[ZH2K7901] GET hand_side -> \"left\""));

  // A NaN is stored without its sign.
  ASSERT_TRUE(dev.set_typed<float>("algorithms.nan", -std::nanf("")));
  const auto nan_value = dev.param_store()->get("algorithms.nan");
  ASSERT_TRUE(nan_value.has_value());
  // get_if also proves the kind of the stored value: it must be a floating-point entry, not a text
  // such as "nan".
  const double* stored = nan_value->get_if<double>();
  ASSERT_NE(stored, nullptr);
  // A NaN compares unequal to itself, so isnan and signbit are checked instead of equality.
  EXPECT_TRUE(std::isnan(*stored));
  EXPECT_FALSE(std::signbit(*stored));
  auto nan_back = dev.get_typed<float>("algorithms.nan");
  ASSERT_TRUE(nan_back.has_value()) << nan_back.error().to_string();
  EXPECT_TRUE(std::isnan(*nan_back));
  // Infinity keeps its sign, unlike NaN. The value_or(0) turns a failed read into a failed
  // comparison.
  ASSERT_TRUE(dev.set_typed<float>("algorithms.inf", -INFINITY));
  EXPECT_EQ(dev.get_typed<float>("algorithms.inf").value_or(0), -INFINITY);
  EXPECT_FALSE(dev.get_typed<std::uint8_t>("algorithms.nan").has_value());
  // This path is one whose log lines show the value, and a NaN is written there as null.
  ASSERT_TRUE(dev.set_typed<float>("algorithms.tactile_binary.sensitivity", std::nanf("")));
  ASSERT_TRUE(dev.get_typed<float>("algorithms.tactile_binary.sensitivity").has_value());
  EXPECT_TRUE(cap.contains(log::Level::Info, kTypedAccessTarget, "[ZH2K7901] GET algorithms.tactile_binary.sensitivity -> null"));

  // A stored text is no u8.
  ASSERT_TRUE(dev.set_typed<std::string>("algorithms.label", "abc"));
  auto as_u8 = dev.get_typed<std::uint8_t>("algorithms.label");
  ASSERT_FALSE(as_u8.has_value());
  // The comparison is exact, including the line break at the end of the conversion message.
  EXPECT_EQ(as_u8.error(), SdkError::internal("SdkParamStore type conversion failed for 'algorithms.label': "
                                              "invalid type: string \"abc\", expected u8\n"));
  EXPECT_TRUE(cap.contains(log::Level::Info, kTypedAccessTarget,
                           "[ZH2K7901] GET algorithms.label -> err: " + as_u8.error().to_string()));
}

// A failed conversion must leave three things as they were: the refused key stays absent, the file
// on disk is not written, and the key stored earlier is still readable.
TEST_F(TypedAccess, AValueWithoutATomlFormIsRefusedAndTheStoreKeepsWhatItHad) {
  auto d = hand("ZH2K7905", false);
  ASSERT_TRUE(d && device_);
  const Device& dev = *device_;
  // This first SET also creates the parameter file. last_write_time throws on a missing file, so
  // the step has to come before it.
  ASSERT_TRUE(dev.set_typed<std::string>("algorithms.kept", "before"));
  const auto file = *user_params_path("", "ZH2K7905");
  const auto before = std::filesystem::last_write_time(file);

  // TOML integers are signed 64-bit. This timestamp is 2^63, one more than the largest of them,
  // while the value used further down, 2^63 - 1, is the largest that fits.
  core::schemas::DeviceLog log_entry{9223372036854775808ull, {1, 2}};
  const auto refused = dev.set_typed("algorithms.log", log_entry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SdkError::internal("SdkParamStore type conversion failed for 'algorithms.log': u64 "
                                                "value was too large"));
  EXPECT_EQ(dev.param_store()->get("algorithms.log"), std::nullopt);
  // An unchanged write time shows that the file was not even rewritten with its old content.
  EXPECT_EQ(std::filesystem::last_write_time(file), before);

  log_entry.timestamp_ms = 9223372036854775807ull;
  ASSERT_TRUE(dev.set_typed("algorithms.log", log_entry));
  EXPECT_EQ(dev.get_typed<core::schemas::DeviceLog>("algorithms.log").value(), log_entry);
  EXPECT_EQ(dev.get_typed<std::string>("algorithms.kept").value(), "before");
}

TEST_F(TypedAccess, RefusalsBeforeTheOperationWriteNoLine) {
  auto d = hand("ZH2K7902", false);
  ASSERT_TRUE(d && device_);
  const Device& dev = *device_;
  log::Capture cap;

  // "x/y" is advertised with Set access alone, so the GET is refused by the access check.
  auto denied = dev.get_typed<std::uint8_t>("x/y");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().to_string(), "Access denied for 'x/y': resource does not support GET operation");

  // Not advertised and native-rate: never read from (nor written to) the store.
  ASSERT_TRUE(dev.param_store()->set("rate.imu_native", ParamValue(std::int64_t{7})));
  EXPECT_EQ(dev.get_typed<std::uint16_t>("rate.imu_native").error(), SdkError::path_not_found("rate.imu_native"));
  // The slash spelling must be refused too, and the error repeats the path as the caller wrote it.
  EXPECT_EQ(dev.set_typed<std::uint16_t>("rate/imu_native", 5).error(), SdkError::path_not_found("rate/imu_native"));
  EXPECT_EQ(dev.param_store()->get("rate/imu_native"), std::nullopt);

  EXPECT_EQ(dev.get_typed<std::uint8_t>("/a").error().kind, SdkErrorKind::InvalidPathFormat);
  // The searched text begins at the path, so one check covers both GET and SET result lines.
  for (std::string_view path : {"x/y", "rate.imu_native", "rate/imu_native", "/a"}) {
    EXPECT_FALSE(cap.contains(log::Level::Info, kTypedAccessTarget, std::string(path) + " ->")) << path;
  }

  // Disconnected: before the deprecation warning.
  ASSERT_TRUE(d->manager.disconnect("right", client::DisconnectReason::UserInitiated));
  // Drops the earlier records, so the loop below judges just what the GET on the disconnected
  // handle writes.
  cap.clear();
  EXPECT_EQ(dev.get_typed<std::vector<double>>("calibration.tip_offsets").error(), SdkError::disconnected());
  for (const auto& r : cap.records()) EXPECT_NE(r.target, kTypedAccessTarget) << r.message;
}

TEST_F(TypedAccess, DeprecatedPathWarnsAndGoesOn) {
  auto d = hand("ZH2K7903", false);
  ASSERT_TRUE(d && device_);
  log::Capture cap;
  // Deprecation does not block access: the SET succeeds and the GET returns the same numbers. Each
  // call warns once, hence the count of two.
  ASSERT_TRUE(device_->set_typed<std::vector<double>>("calibration.tip_offsets", {1.0, 2.0}));
  EXPECT_EQ(device_->get_typed<std::vector<double>>("calibration.tip_offsets").value(), (std::vector<double>{1, 2}));
  EXPECT_EQ(cap.count(log::Level::Warn, kTypedAccessTarget,
                      "[ZH2K7903] Param 'calibration.tip_offsets' is deprecated and no longer consumed by SDK; use "
                      "'calibration.hand_model_path' instead"),
            2u);
}

TEST_F(TypedAccess, TheDefaultUserSetsNoHandModelPath) {
  auto d = hand("ZH2K7904", false);
  ASSERT_TRUE(d && device_);
  log::Capture cap;
  auto refused = device_->set_typed<std::string>("calibration.hand_model_path", "/mine.urdf");
  ASSERT_FALSE(refused.has_value()) << "even though the device advertises that name";
  EXPECT_EQ(refused.error().kind, SdkErrorKind::UnsupportedOperation);
  EXPECT_NE(refused.error().to_string().find("Switch to a named SDK user (SdkManager::switch_user)"), std::string::npos);
  // The refusal comes before anything is sent, so the device still holds the path it was set up
  // with.
  EXPECT_EQ(d->sim->model().resource("calibration/hand_model_path")->value, postcard(std::string("/dev.urdf")));
  EXPECT_FALSE(cap.contains(log::Level::Info, kTypedAccessTarget, "SET calibration.hand_model_path"));

  // Rebinding the store to a named user is enough to lift the rule. The same handle is used again,
  // so the user is looked up at each call and not fixed at creation.
  device_->param_store()->rebind("alice", {});
  ASSERT_TRUE(device_->set_typed<std::string>("calibration.hand_model_path", "/mine.urdf"));
  EXPECT_EQ(d->sim->model().resource("calibration/hand_model_path")->value, postcard(std::string("/mine.urdf")))
      << "advertised: the device's own resource";
  EXPECT_TRUE(cap.contains(log::Level::Info, kTypedAccessTarget, "[ZH2K7904] SET calibration.hand_model_path = \"/mine.urdf\" -> ok"));
}

TEST_F(TypedAccess, ANamedUserWritesTheHandModelPathIntoTheStore) {
  // Connects without a setup callback, so the test adds no hand-model resource to the device and
  // the path goes to the store. In the previous test the same SET went to the device.
  auto d = connect_sim(sim::DeviceType::Zh2, {.sn = "ZH2K7906"});
  ASSERT_TRUE(d);
  auto dev = Device::create(d->client, true);
  stop_comm_diag_task("ZH2K7906");
  dev.param_store()->rebind("alice", {});
  ASSERT_TRUE(dev.set_typed<std::string>("calibration.hand_model_path", "/mine.urdf"));
  EXPECT_EQ(dev.param_store()->get_string("calibration.hand_model_path"), "/mine.urdf");
  // The file name is the serial number, under a directory for the user that was bound.
  EXPECT_TRUE(fs::exists(home_ / ".zarn/sdk/users/alice/params/ZH2K7906.toml")) << "saved at once";
}

// Counts the SET requests that reached the simulator since its log was last cleared.
std::size_t sets_seen(sim::Simulator& s) {
  std::size_t n = 0;
  for (const auto& f : s.log().received()) n += f.header.msg_type == kSetRequest ? 1 : 0;
  return n;
}

TEST_F(TypedAccess, ANativeRateChangeReappliesTheRequestedStreamRate) {
  auto d = hand("ZH2K7907", true);
  ASSERT_TRUE(d && device_);
  const Device& dev = *device_;
  log::Capture cap;

  // Without a subscription of "imu" there is no rate to re-apply: the SET of the gear is the only one.
  d->sim->log().clear();
  ASSERT_TRUE(dev.set_typed<std::uint16_t>("rate/imu_native", 200));
  EXPECT_EQ(sets_seen(*d->sim), 1u);
  EXPECT_FALSE(cap.contains(log::Level::Warn, kTypedAccessTarget, "not applied")) << "the simulated device applies it at once";

  // The subscription must stay alive to the end of the test, because the requested rate is
  // re-applied for a subscribed stream.
  auto sub = device_subscribe_typed<core::schemas::ImuData>(dev, "imu");
  ASSERT_TRUE(sub.has_value()) << sub.error().to_string();
  ASSERT_EQ(subscription_hub()->set_stream_rate(dev.name(), "imu", 50).value(), 50);

  // A firmware slow to apply the gear: one WARN after the deadline, and the rate is re-applied anyway.
  d->sim->model().set_gear_applies(false);
  // Cleared after the rate request of 50, so the count of two below holds just what the gear
  // change causes.
  d->sim->log().clear();
  ASSERT_TRUE(dev.set_typed<std::uint16_t>("rate/imu_native", 400)) << "the SET itself succeeds";
  EXPECT_EQ(cap.count(log::Level::Warn, kTypedAccessTarget,
                      "[ZH2K7907] gear 400 Hz not applied within 60ms (device still reports Some(200)); re-applying "
                      "the stream rate anyway"),
            1u);
  EXPECT_EQ(sets_seen(*d->sim), 2u) << "the gear, then the rate request";
  // The gear moved from 200 to 400, yet the rate asked for by the user is still 50.
  EXPECT_EQ(subscription_hub()->get_stream_rate(dev.name(), "imu").value(), 50);
}

}  // namespace
}  // namespace typed_access_test
}  // namespace zarn::sdk
