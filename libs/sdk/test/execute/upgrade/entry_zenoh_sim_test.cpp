// The "upgrade" executor on a ZH2 that speaks the publish/subscribe layer itself (held by the test's SDK manager
// through the Zenoh backend): the chunk size of the run comes from ZARN_ZENOH_CHUNK, as the device received it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../../../../client/test/zenoh/session_fixture.hpp"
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

TEST(UpgradeOverZenoh, TheChunkSizeComesFromTheEnvironment) {
  // The road requires port 7447: at a loopback address of this process's own, no other program's device is there.
  const std::string host = sim::own_loopback_address();
  sim::ZenohDeviceOptions z;
  z.listen = "tcp/" + host + ":7447";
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
    sim::SimOptions o;
    o.identity.sn = sn;
    o.identity.firmware = {2, 6, 9};  // below 2.7 on port 7447: a device of the publish/subscribe layer
    o.identity.data_port = 7447;
    o.bind_address = host;
    o.discovery_port = 0;
    auto simulator = sim::Simulator::start(std::move(o)).value();
    auto fw = sim::fit_firmware(*simulator).value();
    // The image is refused once it is in: what matters here is how it came.
    for (const char* sw : {"erase-ms=20", "write-ms=20", "bad-image"}) ASSERT_EQ(fw->apply(sw), "ok");
    auto device = sim::ZenohDevice::start(simulator->model(), z);
    ASSERT_TRUE(device) << device.error();

    test::ManagerUnderTest m({simulator.get()});
    // The default request timing and link lease, not the quick ones: nothing here is meant to time out, and on a
    // loaded machine a 300 ms lease or a quarter-second query gives way mid-run.
    SdkConnectOptions steady;
    steady.auto_time_sync_interval_ms = std::nullopt;
    auto dev = m.manager->connect_target(ConnectTarget::by_sn(sn), "hand", steady);
    ASSERT_TRUE(dev) << dev.error().to_string();
    ASSERT_NE(client::zenoh_backend_of(dev->client_device()->backend()), nullptr);

    char dir[] = "/tmp/zarn-upgrade-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::filesystem::path image = std::filesystem::path(dir) / "firmware.bin";
    const auto bytes = sim::make_firmware_image(sim::DeviceType::Zh2, {2, 9, 0}, 2801).value();
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 2801);

    UpgradeRunOptions options;
    options.manager = m.manager.get();
    options.tune = [](UpgradeSettings& s) {
      s.status_poll_interval_ms = 20;
      s.erase_reconnect_timeout_ms = 10000;
    };
    options.export_telemetry = [](const Device&, const std::atomic<bool>&) {
      return ds::ExportOutcome{ds::ExportSkipped{ds::ExportSkipReason::NoCapability}};
    };
    ScopedExecutorRow executor("upgrade", [options](ExecutorContext c) { return upgrade_entry(std::move(c), options); });
    if (row.env) {
      setenv("ZARN_ZENOH_CHUNK", row.env, 1);
    } else {
      unsetenv("ZARN_ZENOH_CHUNK");
    }
    rt::log::Capture cap;
    rt::RuntimeOptions ro;
    ro.workers = 2;
    auto runtime = rt::Runtime::multi_thread(ro).value();
    auto r = runtime->block_on(
        execute_into_future(execute_builder_new(*dev, "upgrade").with_string("file_path", image.string())));
    unsetenv("ZARN_ZENOH_CHUNK");
    std::filesystem::remove_all(dir);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "Device upgrade failed: SHA-256 verification failed (code=0x0002)");
    EXPECT_TRUE(cap.contains(rt::log::Level::Info, "zarn_sdk::execute::executors::upgrade::joint",
                             "Bundle upgrade target set: "))
        << "the target went as a query with its reply";
    EXPECT_EQ(fw->chunk_sizes(), row.chunks);
    EXPECT_EQ(cap.contains(rt::log::Level::Warn, detail::kUpgradeEntryTarget,
                           fmt::format("ZARN_ZENOH_CHUNK='{}' is not a chunk size, using 1400", row.env ? row.env : "")),
              row.warned);
    EXPECT_TRUE(m.manager->disconnect("hand"));
  }
  unsetenv("ZARN_ZENOH_PROTO");
}

}  // namespace
}  // namespace zarn::sdk
