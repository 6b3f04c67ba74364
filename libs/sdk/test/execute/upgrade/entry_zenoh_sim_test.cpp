// The "upgrade" executor on a ZH2 that speaks the publish/subscribe layer itself (held by the test's SDK manager
// through the Zenoh backend): the chunk size of the run comes from ZARN_ZENOH_CHUNK, as the device received it,
// and a good upgrade reconnects after the hand's reboot and reads the new version.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <toml++/toml.h>
#include <zarn/nlohmann_json.hpp>

#include "../../../../client/test/zenoh/session_fixture.hpp"
#include "execute/rollback/rollback_hand.hpp"
#include "execute/rollback_entry.hpp"
#include "execute/upgrade_entry.hpp"
#include "execute/upgrade_log.hpp"
#include "manager/manager_support.hpp"
#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/execute/builder.hpp"
#include "zarn/sdk/execute/registry.hpp"
#include "zarn/sim/firmware.hpp"
#include "zarn/sim/firmware_image.hpp"
#include "zarn/sim/zenoh_device.hpp"
#include "zarn/sim/own_loopback.hpp"

namespace zarn::sdk {
namespace {

namespace zn = client::zenoh;
namespace ds = telemetry::device_source;

struct ChunkRow {
  const char* env;  // none: unset
  std::vector<std::uint32_t> chunks;
  bool warned;
};

// A ZH2 below firmware 2.7 on port 7447 with its firmware side, and the device the hand plays on the layer.
struct ZenohHand {
  std::unique_ptr<sim::Simulator> simulator;
  std::shared_ptr<sim::FirmwareSide> fw;
  std::unique_ptr<sim::ZenohDevice> device;
};

// The road requires port 7447: at a loopback address of this process's own, no other program's device is there.
// keeps_link: the hand's session stays up through its reboot, as behind a router that is not the hand's own; its
// reboot shows only in the version it reports.
ZenohHand start_hand(const std::string& sn, const std::string& host, const std::vector<const char*>& switches,
                     bool keeps_link = false) {
  sim::SimOptions o;
  o.identity.sn = sn;
  o.identity.firmware = {2, 6, 9};  // below 2.7 on port 7447: a device of the publish/subscribe layer
  o.identity.data_port = 7447;
  o.bind_address = host;
  o.discovery_port = 0;
  ZenohHand hand;
  hand.simulator = sim::Simulator::start(std::move(o)).value();
  hand.fw = sim::fit_firmware(*hand.simulator).value();
  for (const char* sw : switches) EXPECT_EQ(hand.fw->apply(sw), "ok") << sw;
  sim::ZenohDeviceOptions z;
  z.listen = "tcp/" + host + ":7447";
  auto device = keeps_link ? sim::ZenohDevice::start(hand.simulator->model(), z) : sim::ZenohDevice::start(*hand.simulator, z);
  EXPECT_TRUE(device) << device.error();
  if (device) hand.device = std::move(*device);
  return hand;
}

std::filesystem::path write_image(const std::filesystem::path& dir, std::array<std::uint8_t, 3> version) {
  const std::filesystem::path image = dir / "firmware.bin";
  const auto bytes = sim::make_firmware_image(sim::DeviceType::Zh2, version, 2801).value();
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 2801);
  return image;
}

// The hand at its Zenoh address with the default request timing: nothing here is meant to time out.
std::expected<Device, SdkError> connect_by_address(test::ManagerUnderTest& m, const std::string& host) {
  SdkConnectOptions steady;
  steady.auto_time_sync_interval_ms = std::nullopt;
  return m.manager->connect_target(ConnectTarget::by_address(host + ":7447"), "hand", steady);
}

UpgradeRunOptions run_options(SdkManager* manager) {
  UpgradeRunOptions options;
  options.manager = manager;
  options.tune = [](UpgradeSettings& s) {
    s.status_poll_interval_ms = 20;
    s.erase_reconnect_timeout_ms = 10000;
    s.processing_idle_timeout_ms = 3000;
    s.reboot_reconnect_timeout_ms = 15000;
  };
  options.export_telemetry = [](const Device&, const std::atomic<bool>&) {
    return ds::ExportOutcome{ds::ExportSkipped{ds::ExportSkipReason::NoCapability}};
  };
  return options;
}

ExecuteResult run_upgrade(const Device& dev, const UpgradeRunOptions& options, const std::filesystem::path& image) {
  ScopedExecutorRow executor("upgrade", [options](ExecutorContext c) { return upgrade_entry(std::move(c), options); });
  rt::RuntimeOptions ro;
  ro.workers = 2;
  auto runtime = rt::Runtime::multi_thread(ro).value();
  return runtime->block_on(execute_into_future(execute_builder_new(dev, "upgrade").with_string("file_path", image.string())));
}

TEST(UpgradeOverZenoh, TheChunkSizeComesFromTheEnvironment) {
  const std::string host = sim::own_loopback_address();
  (void)zn::testing::kRuntimeDir;
  setenv("ZARN_ZENOH_PROTO", "tcp", 1);

  const std::vector<ChunkRow> rows = {
      {nullptr, {1400, 1400, 1}, false},
      {"700", {700, 700, 700, 700, 1}, false},
      {"0", {1400, 1400, 1}, true},
      {"abc", {1400, 1400, 1}, true},
  };
  int next = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.env ? row.env : "unset");
    const std::string sn = "ZH2K08" + std::to_string(++next);
    // The image is refused once it is in: what matters here is how it came.
    auto hand = start_hand(sn, host, {"erase-ms=20", "write-ms=20", "bad-image"});
    ASSERT_TRUE(hand.device);

    test::ManagerUnderTest m({hand.simulator.get()});
    // The default request timing and link lease, not the quick ones: nothing here is meant to time out, and on a
    // loaded machine a 300 ms lease or a quarter-second query gives way mid-run.
    SdkConnectOptions steady;
    steady.auto_time_sync_interval_ms = std::nullopt;
    auto dev = m.manager->connect_target(ConnectTarget::by_sn(sn), "hand", steady);
    ASSERT_TRUE(dev) << dev.error().to_string();
    ASSERT_NE(client::zenoh_backend_of(dev->client_device()->backend()), nullptr);

    char dir[] = "/tmp/zarn-upgrade-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::filesystem::path image = write_image(dir, {2, 9, 0});
    const UpgradeRunOptions options = run_options(m.manager.get());
    if (row.env) {
      setenv("ZARN_ZENOH_CHUNK", row.env, 1);
    } else {
      unsetenv("ZARN_ZENOH_CHUNK");
    }
    rt::log::Capture cap;
    auto r = run_upgrade(*dev, options, image);
    unsetenv("ZARN_ZENOH_CHUNK");
    std::filesystem::remove_all(dir);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "Device upgrade failed: SHA-256 verification failed (code=0x0002)");
    EXPECT_TRUE(cap.contains(rt::log::Level::Info, "zarn_sdk::execute::executors::upgrade::joint",
                             "Bundle upgrade target set: "))
        << "the target went as a query with its reply";
    EXPECT_EQ(hand.fw->chunk_sizes(), row.chunks);
    EXPECT_EQ(cap.contains(rt::log::Level::Warn, detail::kUpgradeEntryTarget,
                           fmt::format("ZARN_ZENOH_CHUNK='{}' is not a chunk size, using 1400", row.env ? row.env : "")),
              row.warned);
    EXPECT_TRUE(m.manager->disconnect("hand"));
  }
  unsetenv("ZARN_ZENOH_PROTO");
}

// The reboot leaves the old connection registered under the name, its backend still counted as connected; the
// reconnect must find the name free and read the version the hand came back with, after an upgrade and after a
// rollback alike. Below 2.7 the hand comes back on the same road; past it, it speaks the plain protocol on its UDP
// port (its discovery reply says so) and the rollback brings it back to Zenoh.
TEST(UpgradeOverZenoh, AGoodUpgradeAndARollbackReconnectAfterTheReboot) {
  struct Row {
    const char* sn;
    std::array<std::uint8_t, 3> image;
    const char* version;
    bool zenoh_after;
  };
  const std::string host = sim::own_loopback_address();
  (void)zn::testing::kRuntimeDir;
  setenv("ZARN_ZENOH_PROTO", "tcp", 1);
  for (const Row& row : {Row{"ZH2K0871", {2, 6, 12}, "2.6.12", true}, Row{"ZH2K0872", {2, 8, 1}, "2.8.1", false}}) {
    SCOPED_TRACE(row.version);
    auto hand = start_hand(row.sn, host,
                           {"erase-ms=20", "write-ms=20", "rebooting-ms=20", "reboot-ms=200", "slave-step-ms=1"});
    ASSERT_TRUE(hand.device);
    test::ManagerUnderTest m({hand.simulator.get()});
    auto dev = connect_by_address(m, host);
    ASSERT_TRUE(dev) << dev.error().to_string();
    ASSERT_NE(client::zenoh_backend_of(dev->client_device()->backend()), nullptr);

    char dir[] = "/tmp/zarn-upgrade-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const auto image = write_image(dir, row.image);
    rt::log::Capture cap;
    auto r = run_upgrade(*dev, run_options(m.manager.get()), image);
    std::filesystem::remove_all(dir);

    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto summary = nlohmann::json::parse(r->summary);
    EXPECT_EQ(summary.value("version_before", ""), "2.6.9");
    EXPECT_EQ(summary.value("version_after", ""), row.version);
    EXPECT_FALSE(cap.contains(rt::log::Level::Warn, detail::kUpgradeBaseTarget, "already in use"));
    auto now = m.manager->list_connected_devices();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0].client_device(), dev->client_device()) << "a new connection holds the name";
    EXPECT_EQ(client::zenoh_backend_of(now[0].client_device()->backend()) != nullptr, row.zenoh_after)
        << "the road the hand came back on";

    RollbackEntryOptions rollback{.manager = m.manager.get(), .tune = test::millisecond_settings};
    rt::RuntimeOptions ro;
    ro.workers = 2;
    auto runtime = rt::Runtime::multi_thread(ro).value();
    auto rolled = runtime->block_on(rollback_entry_run(now[0], {}, nullptr, rollback));
    ASSERT_TRUE(rolled.has_value()) << rolled.error().to_string();
    const auto outcome = toml::parse(*rolled);
    EXPECT_EQ(outcome["before"]["firmware_version"].value<std::string>(), row.version);
    EXPECT_EQ(outcome["after"]["firmware_version"].value<std::string>(), "2.6.9");
    EXPECT_FALSE(cap.contains(rt::log::Level::Warn, detail::kUpgradeBaseTarget, "already in use"));
    auto back = m.manager->list_connected_devices();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_NE(client::zenoh_backend_of(back[0].client_device()->backend()), nullptr) << "back on Zenoh";
  }
  unsetenv("ZARN_ZENOH_PROTO");
}

// Behind a router that keeps the link through the hand's reboot, the hand answers Idle again at once: the version it
// then reports tells that it restarted, long before the idle limit (180 s) would.
TEST(UpgradeOverZenoh, AHandWhoseLinkOutlivesItsRebootIsSeenToHaveRestarted) {
  const std::string host = sim::own_loopback_address();
  (void)zn::testing::kRuntimeDir;
  setenv("ZARN_ZENOH_PROTO", "tcp", 1);
  auto hand = start_hand("ZH2K0873", host, {"erase-ms=20", "write-ms=20", "rebooting-ms=1", "reboot-ms=50"}, true);
  ASSERT_TRUE(hand.device);
  test::ManagerUnderTest m({hand.simulator.get()});
  auto dev = connect_by_address(m, host);
  ASSERT_TRUE(dev) << dev.error().to_string();
  char dir[] = "/tmp/zarn-upgrade-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const auto image = write_image(dir, {2, 6, 12});
  auto options = run_options(m.manager.get());
  options.tune = [](UpgradeSettings& s) {
    s.status_poll_interval_ms = 500;  // the first look comes after the reboot
    s.erase_reconnect_timeout_ms = 10000;
    s.processing_idle_timeout_ms = 180000;
    s.reboot_reconnect_timeout_ms = 15000;
  };
  const auto began = std::chrono::steady_clock::now();
  auto r = run_upgrade(*dev, options, image);
  std::filesystem::remove_all(dir);
  unsetenv("ZARN_ZENOH_PROTO");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(nlohmann::json::parse(r->summary).value("version_after", ""), "2.6.12");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60)) << "well within the idle limit";
}

}  // namespace
}  // namespace zarn::sdk
