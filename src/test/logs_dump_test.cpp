// `zarn logs dump` run in process against simulated devices found by the loopback scan, and the snapshot record's
// JSON form.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <zarn/nlohmann_json.hpp>

#include "commands/logs/device.hpp"
#include "commands/logs/dump/collect.hpp"
#include "commands/logs/dump/snapshot.hpp"
#include "commands/logs/logs.hpp"
#include "test/sim_devices.hpp"
#include "zarn/sdk/log/flash_log_export.hpp"
#include "zarn/sim/device_model.hpp"
#include "zarn/sim/flash_log.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("zarn-dump-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Hand {
  bool upgrade_count = true;
  bool fingertips = false;
  std::vector<std::string> flash_faults = {};
  bool never_sampled = false;  // the hand refuses comm_diag/hand: its summary is never sampled
};

std::unique_ptr<sim::Simulator> start(sim::DeviceType type, std::string sn, const Hand& hand = {}) {
  sim::SimOptions o;
  o.identity.type = type;
  o.identity.sn = std::move(sn);
  o.discovery_port = 0;
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  if (!s) return nullptr;
  auto& model = (*s)->model();
  if (type == sim::DeviceType::Zh2) {
    if (hand.fingertips) {
      EXPECT_TRUE(sim::fit_fingertip_tactile(model));
    }
    auto log = sim::fit_flash_log(model, {.records = 50});
    EXPECT_TRUE(log);
    EXPECT_TRUE(sim::fit_hand_history(model, hand.upgrade_count));
    for (const auto& f : hand.flash_faults) EXPECT_EQ((*log)->apply(f), "ok");
    if (hand.never_sampled) model.set_read_script("comm_diag/hand", {std::nullopt});
  }
  return std::move(*s);
}

struct DumpRun {
  CommandResult result;
  Json report;
  std::string err;
};

DumpRun dump(test::SimDevices& d, const fs::path& out, TargetArgs target = {},
             const logs::SnapshotOptions& options = {}) {
  CommandEnv env;
  env.output_mode = OutputMode::Json;
  env.devices = &d.manager;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = logs::run_logs_dump(env, {.target = std::move(target), .output = out}, options);
  const std::string text = testing::internal::GetCapturedStdout();
  DumpRun run{std::move(r), {}, testing::internal::GetCapturedStderr()};
  if (!text.empty()) run.report = Json::parse(text);
  return run;
}

std::string render(const std::vector<sim::FlashLogEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += sdk::log::flash_log_line(e.timestamp_ms, {e.level, e.target, e.message});
  return out;
}

std::vector<std::string> failure_fields(const Json& snapshot) {
  std::vector<std::string> out;
  for (const auto& f : snapshot["failures"]) out.push_back(f["field"]);
  return out;
}

TEST(LogsDump, WholeBenchSkipsTheGloveAndDumpsTheHand) {
  auto glove = start(sim::DeviceType::Glove, "ZG1J0071");
  auto hand = start(sim::DeviceType::Zh2, "ZH2K0071");
  ASSERT_TRUE(glove && hand);
  test::SimDevices d({glove.get(), hand.get()});
  TempDir out;
  auto run = dump(d, out.path());
  ASSERT_TRUE(run.result) << run.result.error().alternate();
  EXPECT_EQ(*run.result, 0) << run.report.dump(2) << run.err;
  const auto& devices = run.report["devices"];
  ASSERT_EQ(devices.size(), 2u) << run.report.dump(2);
  // Paths and error that are absent leave their keys out.
  EXPECT_EQ(devices[0], Json::parse(R"({"sn":"ZG1J0071","status":"skipped","device_type":"","failures":0})"));
  const auto& h = devices[1];
  EXPECT_EQ(h["status"], "ok") << h.dump(2);
  EXPECT_EQ(h["device_type"], "zarn_hand_2");
  EXPECT_EQ(h["failures"], 0);
  // Both files of the run carry one time stamp; nothing else is left in the directory.
  const auto names = names_in(out.path());
  ASSERT_EQ(names.size(), 2u);
  const std::string snap = fs::path(h["snapshot_path"].get<std::string>()).filename().string();
  const std::string flash = fs::path(h["flash_path"].get<std::string>()).filename().string();
  ASSERT_TRUE(snap.starts_with("ZH2K0071_") && snap.ends_with("_device.json")) << snap;
  EXPECT_EQ(flash, snap.substr(0, snap.size() - std::string("_device.json").size()) + "_flash.jsonl");
  EXPECT_EQ(read_all(h["flash_path"].get<std::string>()), render(sim::fitted_flash_log(hand->model())->records()));

  const Json s = Json::parse(read_all(h["snapshot_path"].get<std::string>()));
  EXPECT_EQ(s["schema_version"], 1);
  EXPECT_EQ(s["identity"]["handedness"], "right");
  EXPECT_EQ(s["identity"]["hw_version"], Json::parse(R"({"major":1,"minor":0,"patch":0})"));
  EXPECT_EQ(s["history"]["flash_kv"], Json::parse(R"({"boot_count":298,"last_reset_reason":3,"hard_fault":2,
                                                       "bus_offline":7,"upgrade_fail":1})"));
  EXPECT_EQ(s["history"]["upgrade_count"]["sboard_ok"], 4);
  EXPECT_TRUE(s["comm_diag"].is_object());
  EXPECT_EQ(s["fault"]["online"]["joints_online"], s["fault"]["error_codes"].size());
  EXPECT_GT(s["fault"]["error_codes"].size(), 0u);
}

TEST(LogsDump, NamedGloveFails) {
  auto glove = start(sim::DeviceType::Glove, "ZG1J0072");
  ASSERT_TRUE(glove);
  test::SimDevices d({glove.get()});
  TempDir out;
  auto run = dump(d, out.path(), {.sn = "ZG1J0072", .address = {}, .handedness = {}});
  ASSERT_TRUE(run.result) << run.result.error().alternate();
  EXPECT_EQ(*run.result, 1);
  ASSERT_EQ(run.report["devices"].size(), 1u);
  EXPECT_EQ(run.report["devices"][0]["status"], "failed");
  EXPECT_EQ(run.report["devices"][0]["error"], "dump is not supported for this device");
  EXPECT_TRUE(names_in(out.path()).empty());
}

TEST(LogsDump, NothingFound) {
  test::SimDevices d({});
  TempDir out;
  auto run = dump(d, out.path());
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().alternate(), "no device found");
  EXPECT_TRUE(run.report.is_null());
}

// The summary is never sampled: five collections at most, all within the deadline, and the mask taken as it came.
TEST(LogsDump, NeverSampledHandRetriesWithinItsDeadline) {
  auto hand = start(sim::DeviceType::Zh2, "ZH2K0073", {.never_sampled = true});
  ASSERT_TRUE(hand);
  test::SimDevices d({hand.get()});
  TempDir out;
  int collections = 0;
  std::chrono::steady_clock::time_point first{}, last{};
  const auto real = logs::subscribe_joint_diagnostics();
  logs::SnapshotOptions options;
  options.collect_joint_diagnostics = [&](const sdk::Device& dev, std::chrono::milliseconds within) {
    if (collections++ == 0) first = std::chrono::steady_clock::now();
    auto got = real(dev, within);
    last = std::chrono::steady_clock::now();
    return got;
  };
  auto run = dump(d, out.path(), {}, options);
  ASSERT_TRUE(run.result) << run.result.error().alternate();
  EXPECT_EQ(*run.result, 1);
  EXPECT_GE(collections, 2);
  EXPECT_LE(collections, 5);
  EXPECT_LE(last - first, 3s + 1500ms);  // the deadline, and room for a loaded machine to end the last one
  const auto& h = run.report["devices"][0];
  EXPECT_EQ(h["status"], "ok");
  const Json s = Json::parse(read_all(h["snapshot_path"].get<std::string>()));
  const auto fields = failure_fields(s);
  EXPECT_NE(std::find(fields.begin(), fields.end(), "identity.tactile_models"), fields.end()) << s["failures"].dump();
  EXPECT_EQ(h["failures"], s["failures"].size());
  EXPECT_EQ(s["failures"][fields.front() == "identity.tactile_models" ? 0 : 1]["error"],
            "tactile online mask unavailable (comm snapshot never sampled; age_ms == 0xFFFF)");
}

TEST(LogsDump, HandWithoutUpgradeCountHasNullAndNoFailure) {
  auto hand = start(sim::DeviceType::Zh2, "ZH2K0074", {.upgrade_count = false});
  ASSERT_TRUE(hand);
  test::SimDevices d({hand.get()});
  TempDir out;
  auto run = dump(d, out.path(), {.sn = "ZH2K0074", .address = {}, .handedness = {}});
  ASSERT_TRUE(run.result) << run.result.error().alternate();
  const Json s = Json::parse(read_all(run.report["devices"][0]["snapshot_path"].get<std::string>()));
  EXPECT_TRUE(s["history"]["upgrade_count"].is_null());
  const auto fields = failure_fields(s);
  EXPECT_EQ(std::find(fields.begin(), fields.end(), "history.upgrade_count"), fields.end());
}

TEST(LogsDump, FlashFailureAfterTheSnapshot) {
  auto hand = start(sim::DeviceType::Zh2, "ZH2K0076", {.flash_faults = {"head-len=19"}});
  ASSERT_TRUE(hand);
  test::SimDevices d({hand.get()});
  TempDir out;
  auto run = dump(d, out.path());
  ASSERT_TRUE(run.result) << run.result.error().alternate();
  EXPECT_EQ(*run.result, 1);
  const auto& h = run.report["devices"][0];
  EXPECT_EQ(h["status"], "failed");
  EXPECT_EQ(h["error"], "flash log export failed: malformed head/chunk payload");
  EXPECT_FALSE(h.contains("flash_path"));
  EXPECT_NE(run.err.find("flash export failed: flash log export failed: malformed head/chunk payload"),
            std::string::npos)
      << run.err;
  // Only the snapshot: no scratch directory or partial flash log.
  const auto names = names_in(out.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("ZH2K0076_") && names[0].ends_with("_device.json")) << names[0];
}

TEST(LogsDump, FittedFingertipsNameTheirModels) {
  auto hand = start(sim::DeviceType::Zh2, "ZH2K0075", {.fingertips = true});
  ASSERT_TRUE(hand);
  test::SimDevices d({hand.get()});
  TempDir out;
  auto run = dump(d, out.path());
  ASSERT_TRUE(run.result) << run.result.error().alternate();
  const Json s = Json::parse(read_all(run.report["devices"][0]["snapshot_path"].get<std::string>()));
  EXPECT_EQ(s["fault"]["online"]["tactile_online_mask"], 0x1F) << s.dump(2);
  EXPECT_EQ(s["identity"]["tactile_models"],
            Json::parse(R"({"thumb":"Thumb","index":"Standard","middle":"Standard","ring":"Standard",
                            "pinky":"Standard"})"));
  EXPECT_EQ(s["failures"], Json::array());
}

// ---- the record ----

TEST(Hand2Snapshot, EmptySnapshotHasEveryKeyInOrder) {
  logs::ZarnHand2Snapshot s;
  s.sn = "ZH2K0001";
  s.collected_at = "2026-03-01T10:00:00+01:00";
  s.identity.sn = "ZH2K0001";
  auto text = logs::serialize_hand2_snapshot(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "schema_version": 1,
  "device_type": "zarn_hand_2",
  "sn": "ZH2K0001",
  "collected_at": "2026-03-01T10:00:00+01:00",
  "identity": {
    "sn": "ZH2K0001",
    "firmware_version": "",
    "ip": null,
    "data_port": null,
    "hw_version": {
      "major": 0,
      "minor": 0,
      "patch": 0
    },
    "handedness": "unknown",
    "tactile_models": {
      "thumb": null,
      "index": null,
      "middle": null,
      "ring": null,
      "pinky": null
    }
  },
  "fault": {
    "error_codes": [],
    "running_state": [],
    "online": {
      "joints_online": 0,
      "tactile_online_mask": 0
    }
  },
  "conditions": {
    "bus_voltage": [],
    "chip_temperature": []
  },
  "history": {
    "flash_kv": {
      "boot_count": 0,
      "last_reset_reason": 0,
      "hard_fault": 0,
      "bus_offline": 0,
      "upgrade_fail": 0
    },
    "upgrade_count": null
  },
  "comm_diag": null,
  "failures": []
})");
}

TEST(Hand2Snapshot, FloatsShortestAndNonFiniteAsNull) {
  logs::ZarnHand2Snapshot s;
  s.conditions.bus_voltage = {{1, 24.5f}, {2, std::nanf("")}, {3, 0.1f}};
  s.conditions.chip_temperature = {{1, INFINITY}};
  auto text = logs::serialize_hand2_snapshot(s);
  ASSERT_TRUE(text);
  const Json j = Json::parse(*text);
  EXPECT_EQ(j["conditions"]["bus_voltage"].dump(),
            R"([{"nid":1,"vbus_v_fb":24.5},{"nid":2,"vbus_v_fb":null},{"nid":3,"vbus_v_fb":0.1}])");
  EXPECT_EQ(j["conditions"]["chip_temperature"].dump(), R"([{"nid":1,"mcu_temp_c_fb":null}])");
}

TEST(DumpPollWait, CapsAtHalfASecond) {
  EXPECT_EQ(logs::dump_poll_wait(200ms), std::chrono::nanoseconds(200ms));
  EXPECT_EQ(logs::dump_poll_wait(3s), std::chrono::nanoseconds(500ms));
  EXPECT_EQ(logs::dump_poll_wait(0ns), std::nullopt);
  EXPECT_EQ(logs::dump_poll_wait(-1ms), std::nullopt);
}

}  // namespace
}  // namespace zarn::cli
