// The "upgrade" executor run as a caller runs it (execute request, feedback hook) on simulated devices that an SDK
// manager of the test's own holds: the single-device path of a glove and a ZH1, the bundle path of a ZH2, and the
// refusals and failures on the way, each checked in its progress records and the frames the device received.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <zarn/nlohmann_json.hpp>

#include "execute/upgrade/firmware_device.hpp"
#include "execute/upgrade_entry.hpp"
#include "execute/upgrade_log.hpp"
#include "manager/manager_support.hpp"
#include "zarn/client/manager/session_liveness.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/sdk/execute/builder.hpp"
#include "zarn/sdk/execute/registry.hpp"
#include "zarn/sim/firmware_image.hpp"

namespace zarn::sdk {
namespace entry_sim_test {  // its own names in the unity unit it shares
namespace {

namespace ds = telemetry::device_source;
using sdk::test::holds_within;
constexpr std::string_view kEntry = detail::kUpgradeEntryTarget;
constexpr std::string_view kJoint = "zarn_sdk::execute::executors::upgrade::joint";
const std::vector<std::string> kQuick = {"erase-ms=20", "write-ms=40", "rebooting-ms=20", "reboot-ms=200",
                                         "slave-step-ms=1"};

std::string serial_for(sim::DeviceType type) {
  static int next = 300;
  const char* prefix = type == sim::DeviceType::Glove ? "ZG1K" : type == sim::DeviceType::Zh1 ? "ZH1K" : "ZH2K";
  return prefix + std::to_string(++next);
}

void fast(UpgradeSettings& s) {
  s.status_poll_interval_ms = 20;
  s.processing_idle_timeout_ms = 3000;
  s.erase_reconnect_timeout_ms = 10000;
  s.reboot_reconnect_timeout_ms = 10000;
}

struct Record {
  UpgradeState state;
  int percent;
  std::string message;
};

// A device with its firmware side under a manager of its own, the "upgrade" row running the entry with quick
// settings, and what a run reported.
struct UpgradeBench {
  UpgradeBench(sim::DeviceType type, std::vector<std::string> switches, sim::FirmwareSetup setup = {},
               const std::function<void(sim::DeviceModel&)>& before_connect = {}) {
    sim = sdk::test::start_sim(serial_for(type), type);
    if (!sim) return;
    auto side = sim::fit_firmware(*sim, setup);
    EXPECT_TRUE(side.has_value());
    if (!side) return;
    fw = *side;
    for (const auto& sw : kQuick) EXPECT_EQ(fw->apply(sw), "ok") << sw;
    for (const auto& sw : switches) EXPECT_EQ(fw->apply(sw), "ok") << sw;
    if (before_connect) before_connect(sim->model());
    m = std::make_unique<sdk::test::ManagerUnderTest>(std::vector<sim::Simulator*>{sim.get()});
    auto options = sdk::test::quick();
    options.share_via_zenoh = false;
    auto dev = m->manager->connect_target(ConnectTarget::by_address(sim->udp_address()), "fw-dev", options);
    EXPECT_TRUE(dev.has_value()) << (dev ? "" : dev.error().to_string());
    if (!dev) return;
    device = *dev;
    stop_comm_diag_task(device->name());
    runtime = rt::Runtime::multi_thread(sdk::test::test_runtime_options()).value();
    auto made = sim::make_firmware_image(type, {2, 9, 0}, 2801);
    EXPECT_TRUE(made.has_value());
    // A directory of its own: runs of this test in other processes use the same serial numbers.
    char dir[] = "/tmp/zarn-upgrade-test-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    image_dir = dir;
    image_path = image_dir / "firmware.bin";
    write_image(made.value_or(std::vector<std::uint8_t>(2801)));
    options_.tune = fast;
    options_.manager = m->manager.get();
    options_.export_telemetry = [](const Device&, const std::atomic<bool>&) {
      return ds::ExportOutcome{ds::ExportSkipped{ds::ExportSkipReason::NoCapability}};
    };
  }
  ~UpgradeBench() {
    if (!image_dir.empty()) std::filesystem::remove_all(image_dir);
  }

  void write_image(const std::vector<std::uint8_t>& bytes) {
    std::ofstream(image_path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
  }

  ExecuteBuilder request() {
    auto r = execute_builder_new(*device, "upgrade").with_string("file_path", image_path.string());
    r.on_feedback([this](ExecutorFeedback e) {
      std::lock_guard lock(mu);
      if (e.name != "upgrade") return;
      records.push_back({*feedback_upgrade_state(e), *feedback_percent(e), *feedback_message(e)});
      if (on_record) on_record(records.back());
    });
    return r;
  }

  ExecuteResult run(ExecuteBuilder r) {
    const UpgradeRunOptions options = options_;
    ScopedExecutorRow row("upgrade", [options](ExecutorContext c) { return upgrade_entry(std::move(c), options); });
    return runtime->block_on(execute_into_future(std::move(r)));
  }
  ExecuteResult run() { return run(request()); }

  // The SETs of a resource the device received, their values after the request descriptor.
  std::vector<std::vector<std::uint8_t>> sets_of(std::string_view name) const {
    std::vector<std::vector<std::uint8_t>> out;
    const auto res = sim->model().resource(name);
    if (!res) return out;
    for (const auto& f : sim->log().received()) {
      if (f.header.msg_type != client::msg::SET || f.payload.size() < 5) continue;
      if ((f.payload[3] | f.payload[4] << 8) != res->resource_id) continue;
      out.emplace_back(f.payload.begin() + 5, f.payload.end());
    }
    return out;
  }

  std::vector<Record> seen() {
    std::lock_guard lock(mu);
    return records;
  }

  std::unique_ptr<sim::Simulator> sim;
  std::shared_ptr<sim::FirmwareSide> fw;
  std::unique_ptr<sdk::test::ManagerUnderTest> m;
  std::optional<Device> device;
  std::shared_ptr<rt::Runtime> runtime;
  std::filesystem::path image_dir, image_path;
  UpgradeRunOptions options_;
  std::mutex mu;
  std::vector<Record> records;
  std::function<void(const Record&)> on_record;
};

std::uint32_t target_bitmap(const std::vector<std::uint8_t>& value) {
  // A postcard byte vector: the length 8, then [2, u16 device type, u32 bitmap, upgrade_self].
  EXPECT_EQ(value.size(), 9u);
  if (value.size() != 9) return 0;
  return value[4] | value[5] << 8 | value[6] << 16 | static_cast<std::uint32_t>(value[7]) << 24;
}

// `versions`: the device tells its version as text (a ZH1 gives a number, which the upgrade does not read);
// `steady`: the device's own progress never goes back (a hand's nodes each report theirs).
void expect_complete_run(UpgradeBench& b, const ExecuteResult& r, bool versions = true, bool steady = true) {
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto summary = nlohmann::json::parse(r->summary);
  if (versions) {
    EXPECT_EQ(summary.value("version_before", ""), "2.8.0");
    EXPECT_EQ(summary.value("version_after", ""), "2.9.0");
  } else {
    EXPECT_FALSE(summary.contains("version_before")) << r->summary;
    EXPECT_FALSE(summary.contains("version_after")) << r->summary;
  }
  EXPECT_TRUE(summary.contains("duration_ms"));
  const auto records = b.seen();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().percent, 0);
  EXPECT_EQ(records.front().message, "Preparing...");
  EXPECT_EQ(records.back().state, UpgradeState::Done);
  EXPECT_EQ(records.back().percent, 100);
  EXPECT_TRUE(records.back().message.starts_with("Upgrade completed in ")) << records.back().message;
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (steady) {
      EXPECT_GE(records[i].percent, records[i - 1].percent) << records[i].message;
    }
    EXPECT_GE(records[i].state, records[i - 1].state) << records[i].message;
  }
  bool saw_transfer = false;
  for (const auto& rec : records) saw_transfer |= rec.state == UpgradeState::Transferring;
  EXPECT_TRUE(saw_transfer);
  EXPECT_EQ(b.fw->master().active, 1) << "the new slot is the active one";
}

TEST(UpgradeEntry, SingleDevicePathForAGloveAndAZh1) {
  for (auto type : {sim::DeviceType::Glove, sim::DeviceType::Zh1}) {
    SCOPED_TRACE(static_cast<int>(type));
    UpgradeBench b(type, {});
    ASSERT_TRUE(b.device);
    rt::log::Capture cap;
    // A glove given a node bitmap still takes the single-device path.
    auto r = b.run(b.request().with_u32("slave_bitmap", 0x3));
    expect_complete_run(b, r, type == sim::DeviceType::Glove);
    EXPECT_TRUE(b.sets_of("bundle_upgrade_control").empty());
    EXPECT_EQ(b.fw->chunk_sizes(), (std::vector<std::uint32_t>{1400, 1400, 1}));
    const auto records = b.seen();
    EXPECT_EQ(records[1].message, "Firmware size: 2801 bytes");
    EXPECT_TRUE(cap.contains(rt::log::Level::Info, detail::kUpgradeSimpleTarget, "Starting upgrade for fw-dev ("));
    EXPECT_TRUE(cap.contains(rt::log::Level::Info, detail::kUpgradeSimpleTarget, "Upgrade completed for fw-dev in "));
    EXPECT_TRUE(cap.contains(rt::log::Level::Debug, kEntry, "[telemetry] 升级前导出跳过: 设备无埋点能力"));
  }
}

TEST(UpgradeEntry, BundlePathForAZh2) {
  UpgradeBench b(sim::DeviceType::Zh2, {});
  ASSERT_TRUE(b.device);
  rt::log::Capture cap;
  auto r = b.run();
  expect_complete_run(b, r, true, false);
  const auto targets = b.sets_of("bundle_upgrade_control");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(target_bitmap(targets[0]), 0x00F7BDEFu);
  EXPECT_EQ(b.fw->node(0).active, 1) << "a joint took the bundle";
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kEntry, "Full-hand upgrade: bitmap=0x00F7BDEF (default bitmap (joints only))"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kJoint, "Preflight: all selected nodes online (online=0x"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kJoint,
                           "Bundle upgrade target set: device_type=0x0000, bitmap=0x00F7BDEF, upgrade_self=true"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kJoint, "Joint upgrade completed for fw-dev in "));
}

struct BitmapRow {
  std::string name;
  bool full_hand = false;
  std::vector<std::string> switches;
  std::function<void(ExecuteBuilder&)> params;
  std::uint32_t sent = 0;
  std::string label;
  bool preflight = true;
  bool type_warning = false;
};

TEST(UpgradeEntry, BundleBitmapAndPreflight) {
  const std::vector<BitmapRow> rows = {
      {"without full_hand_upgrade", false, {}, {}, 0x00F7BDEF, "default bitmap (joints only)"},
      // Tactile modules offline do not matter: only the joints are checked under the all-nodes value.
      {"with full_hand_upgrade", true, {"nodes-offline=0x01084210"}, {}, 0xFFFFFFFF, "magic bitmap (device capable)"},
      {"slave_bitmap 0", false, {"nodes-offline=0x2"}, [](ExecuteBuilder& r) { r.with_u32("slave_bitmap", 0); }, 0,
       "explicit param", false},
      {"slave_bitmap as a String", false, {}, [](ExecuteBuilder& r) { r.with_string("slave_bitmap", "0x3"); },
       0x00F7BDEF, "default bitmap (joints only)", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim::FirmwareSetup setup;
    setup.full_hand_upgrade = row.full_hand;
    UpgradeBench b(sim::DeviceType::Zh2, row.switches, setup);
    ASSERT_TRUE(b.device);
    rt::log::Capture cap;
    auto request = b.request();
    if (row.params) row.params(request);
    auto r = b.run(std::move(request));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto targets = b.sets_of("bundle_upgrade_control");
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(target_bitmap(targets[0]), row.sent);
    EXPECT_TRUE(cap.contains(rt::log::Level::Info, kEntry, fmt::format("({})", row.label)));
    EXPECT_EQ(cap.contains(rt::log::Level::Info, kJoint, "Preflight: all selected nodes online"), row.preflight);
    EXPECT_EQ(cap.contains(rt::log::Level::Warn, kEntry,
                           "upgrade: param 'slave_bitmap' present but type mismatch (expected u32), ignored"),
              row.type_warning);
  }
}

TEST(UpgradeEntry, AHandThatCannotTellItsNodesGetsTheTargetAfterAWarning) {
  UpgradeBench b(sim::DeviceType::Zh2, {}, {}, [](sim::DeviceModel& m) { ASSERT_TRUE(m.remove_resource("node_online")); });
  ASSERT_TRUE(b.device);
  rt::log::Capture cap;
  auto r = b.run();
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, kJoint, "node_online unavailable, skipping preflight: "));
  // The device itself then finds no node on its bus and refuses the target.
  EXPECT_EQ(b.sets_of("bundle_upgrade_control").size(), 1u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text,
            "device rejected upgrade target: A selected node went offline during the upgrade (code=0x0012)");
}

TEST(UpgradeEntry, AnOfflineJointStopsTheRunBeforeAnythingIsSent) {
  UpgradeBench b(sim::DeviceType::Zh2, {"nodes-offline=0x80"});
  ASSERT_TRUE(b.device);
  rt::log::Capture cap;
  auto r = b.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SdkErrorKind::NodeOffline);
  EXPECT_EQ(r.error().text,
            "upgrade aborted: 1 node(s) offline: index_S3 (B1N3); check the node connection or exclude it with "
            "slave_bitmap");
  EXPECT_TRUE(cap.contains(rt::log::Level::Error, kJoint, "Preflight: 1 selected node(s) offline: index_S3 (B1N3)"));
  EXPECT_TRUE(b.sets_of("upgrade_control").empty());
  EXPECT_TRUE(b.sets_of("bundle_upgrade_control").empty());
}

TEST(UpgradeEntry, RefusedTargetsAndFailedNodesAreTold) {
  const std::tuple<const char*, std::vector<std::string>, std::string> rows[] = {
      {"nok", {"refuse-target"},
       "device rejected upgrade target: Firmware product does not match this device (code=0x000D)"},
      {"server error", {"refuse-target-set"},
       "device rejected upgrade target: Firmware product does not match this device (code=0x000D)"},
      {"node failure", {"failing-nodes=0x80"},
       "Device upgrade failed: Slave upgrade failed (joint/tactile node failure) (code=0x000C); failed nodes: B1N"},
  };
  for (const auto& [name, switches, text] : rows) {
    SCOPED_TRACE(name);
    UpgradeBench b(sim::DeviceType::Zh2, switches);
    ASSERT_TRUE(b.device);
    auto r = b.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SdkErrorKind::Internal);
    EXPECT_TRUE(r.error().text.starts_with(text)) << r.error().text;
    if (std::string_view(name) == "node failure") {
      EXPECT_TRUE(r.error().text.ends_with(" (code=0x000C)")) << r.error().text;
    } else {
      EXPECT_TRUE(b.sets_of("upgrade_control").empty());
    }
  }
}

TEST(UpgradeEntry, RefusalsLeaveTheLockFree) {
  UpgradeBench b(sim::DeviceType::Zh1, {});
  ASSERT_TRUE(b.device);
  // An empty image: refused before any erase.
  b.write_image({});
  auto empty = b.run();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "Firmware data is empty");
  EXPECT_TRUE(b.sets_of("upgrade_control").empty());

  // A file that cannot be read.
  auto missing = b.run(execute_builder_new(*b.device, "upgrade").with_string("file_path", "/nonexistent/fw.bin"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "Failed to read firmware file '/nonexistent/fw.bin': No such file or directory");
  auto directory = b.run(execute_builder_new(*b.device, "upgrade").with_string("file_path", "/tmp"));
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().text, "Failed to read firmware file '/tmp': Is a directory");
  // A path given as another type is not given.
  auto number = b.run(execute_builder_new(*b.device, "upgrade").with_u32("file_path", 7));
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().text, "Missing required parameter 'file_path' (String)");

  // After both, a run is not refused.
  b.write_image(sim::make_firmware_image(sim::DeviceType::Zh1, {2, 9, 0}, 2801).value());
  auto again = b.run();
  EXPECT_TRUE(again.has_value()) << again.error().to_string();
}

TEST(UpgradeEntry, WithoutUpgradeControlTheLockIsNeverTaken) {
  UpgradeBench b(sim::DeviceType::Zh1, {}, {},
                 [](sim::DeviceModel& m) { ASSERT_TRUE(m.remove_resource("upgrade_control")); });
  ASSERT_TRUE(b.device);
  rt::log::Capture cap;
  auto gone = b.run();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, SdkErrorKind::PathNotFound);
  EXPECT_EQ(gone.error().text, "upgrade_control");
  EXPECT_FALSE(cap.contains(rt::log::Level::Info, sdk::test::kUpgradeBase, "Upgrade lock acquired"));
  EXPECT_TRUE(acquire_upgrade_lock(*b.device).has_value());
}

TEST(UpgradeEntry, ASecondRunIsRefusedAndAnAbortedRunFreesTheLock) {
  UpgradeBench b(sim::DeviceType::Zh1, {"write-ms=600000"});
  ASSERT_TRUE(b.device);
  // Once the device writes, the first run has sent every set it sends (its transfer is over) and only polls:
  // the count of sets then stands still unless the second run adds to it.
  std::atomic<bool> writing{false};
  b.on_record = [&](const Record& r) { if (r.state == UpgradeState::Writing) writing = true; };
  const UpgradeRunOptions options = b.options_;
  ScopedExecutorRow row("upgrade", [options](ExecutorContext c) { return upgrade_entry(std::move(c), options); });
  auto first = rt::spawn(b.runtime, execute_into_future(b.request()));
  ASSERT_TRUE(holds_within([&] { return writing.load(); }));

  const auto sets_before = b.sets_of("upgrade_control").size() + b.sets_of("upgrade_data").size();
  auto second = b.runtime->block_on(execute_into_future(execute_builder_new(*b.device, "upgrade")
                                                            .with_string("file_path", b.image_path.string())));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, SdkErrorKind::UpgradeAlreadyInProgress);
  EXPECT_EQ(b.sets_of("upgrade_control").size() + b.sets_of("upgrade_data").size(), sets_before);

  first.abort();
  (void)first.join_blocking();
  EXPECT_TRUE(holds_within([&] { return acquire_upgrade_lock(*b.device).has_value(); }));
}

TEST(UpgradeEntry, TheHeartbeatLimitIsRaisedForTheEraseAndBackOnTheNewHandle) {
  // The image fails to verify, so the handle after the run is the one the erase reconnected with.
  UpgradeBench b(sim::DeviceType::Zh1, {"erase-drops-session", "erase-drop-ms=300", "bad-image"});
  ASSERT_TRUE(b.device);
  const auto old_client = b.device->client_device();
  const auto kept = client::session_timeout_count(*old_client);
  std::optional<std::uint32_t> during;
  b.on_record = [&](const Record& r) {
    if (r.message == "Device preparing...") during = client::session_timeout_count(*old_client);
  };
  auto r = b.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(during, 10000u / 1000 + 2);
  auto now = b.m->manager->registered("fw-dev");
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(now->client_device(), old_client) << "the erase reconnected";
  EXPECT_EQ(client::session_timeout_count(*now->client_device()), kept);
}

TEST(UpgradeEntry, TheExportIsLoggedAndNeverStopsTheUpgrade) {
  using Fn = TelemetryExportFn;
  ds::ExportStats stats;
  stats.byte_count = 340;
  stats.frames = 10;
  stats.malformed_frames = 1;
  stats.events = 3;
  stats.reported = 3;
  stats.round_trips = 2;
  stats.elapsed_ms = 5;
  const std::vector<std::tuple<std::string, Fn, rt::log::Level, std::string>> rows = {
      {"finished", [stats](const Device&, const std::atomic<bool>&) { return ds::ExportOutcome{ds::ExportDone{stats}}; },
       rt::log::Level::Info, "[telemetry] 升级前导出完成: ring 340 字节 10 帧, 重组 3 个事件, 上报 3 条, 2 次往返, 快照重来 0 次, 耗时 5 ms"},
      {"skipped", [](const Device&, const std::atomic<bool>&) { return ds::ExportOutcome{ds::ExportSkipped{ds::ExportSkipReason::UploadDisabled}}; },
       rt::log::Level::Debug, "[telemetry] 升级前导出跳过: 上报开关关闭"},
      {"failed",
       [](const Device&, const std::atomic<bool>&) {
         return ds::ExportOutcome{ds::ExportFailed{{ds::TelemetryExportError::Kind::Busy, {}}, {}}};
       },
       rt::log::Level::Warn, "[telemetry] 升级前导出失败, 升级照常: another telemetry export is running on this device (已拉 0 帧, 0 次往返, 0 ms)"},
      {"thrown", [](const Device&, const std::atomic<bool>&) -> ds::ExportOutcome { throw std::runtime_error("boom"); },
       rt::log::Level::Warn, "[telemetry] 升级前导出线程异常退出, 升级照常: task failed: boom"},
      {"hung",
       [](const Device&, const std::atomic<bool>& cancel) {
         while (!cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
         return ds::ExportOutcome{ds::ExportFailed{{ds::TelemetryExportError::Kind::Cancelled, {}}, {}}};
       },
       rt::log::Level::Warn, "[telemetry] 升级前导出超过 0.05 s 未完成, 已取消并等它退出, 升级照常: export cancelled"},
  };
  for (const auto& [name, fn, level, line] : rows) {
    SCOPED_TRACE(name);
    UpgradeBench b(sim::DeviceType::Glove, {});
    ASSERT_TRUE(b.device);
    b.options_.export_telemetry = fn;
    b.options_.export_limit_ms = 50;
    rt::log::Capture cap;
    auto r = b.run();
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(cap.contains(level, kEntry, line));
    if (name == "finished") {
      EXPECT_TRUE(cap.contains(rt::log::Level::Warn, kEntry, "[telemetry] 升级前导出跳过 1 个坏帧, 0 个未标重要位的帧"));
    }
  }
}

TEST(UpgradeEntry, ZenohChunkSizeText) {
  const std::tuple<const char*, std::uint64_t, bool> rows[] = {
      {nullptr, 1400, false}, {"700", 700, false}, {"0", 1400, true}, {"abc", 1400, true},
      {"-5", 1400, true},     {"99999999999999999999999", 1400, true},
  };
  for (const auto& [text, size, warned] : rows) {
    SCOPED_TRACE(text ? text : "unset");
    rt::log::Capture cap;
    EXPECT_EQ(zenoh_chunk_size(text), size);
    EXPECT_EQ(cap.contains(rt::log::Level::Warn, kEntry, fmt::format("ZARN_ZENOH_CHUNK='{}'", text ? text : "")), warned);
  }
}

}  // namespace
}  // namespace entry_sim_test
}  // namespace zarn::sdk
