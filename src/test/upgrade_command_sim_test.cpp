// `zarn upgrade` run in-process against simulated devices with their firmware side, a catalog and download
// service of the test's own on loopback, a private HOME for the firmware cache, and millisecond settings. After
// each flash the simulator's active slot is read directly.
#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>
#include <set>
#include <sstream>

#include "commands/upgrade/install.hpp"
#include "commands/upgrade/settings.hpp"
#include "infra/process_exit.hpp"
#include "commands/upgrade/upgrade.hpp"
#include "execute/upgrade_entry.hpp"
#include "firmware_zip.hpp"
#include "forwarding_manager.hpp"
#include "infra/sha256.hpp"
#include "loopback_http.hpp"
#include "runtime_dir.hpp"
#include "sim_devices.hpp"
#include "std_streams.hpp"
#include "zarn/sim/firmware.hpp"
#include "zarn/sim/firmware_image.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::cli::upgrade {
namespace command_test {  // names of its own in the unity unit it shares with the other upgrade tests
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Version = std::array<std::uint8_t, 3>;

// Applied by start() to each simulator's firmware side, so that a whole flash takes a few hundred
// milliseconds. A test that needs a slower phase applies the same switch again afterwards, as with
// write-ms=1000 or reboot-ms=6000.
const std::vector<std::string> kQuick = {"erase-ms=20", "write-ms=40", "rebooting-ms=20", "reboot-ms=200"};

std::string text(Version v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

// The version is part of what the image is made from, so flashing it moves the simulator to that
// version. If no image can be made, the test is marked failed and a zero-filled buffer of the same
// 2801 bytes lets the caller run on.
std::string image_of(sim::DeviceType type, Version v) {
  auto made = sim::make_firmware_image(type, v, 2801);
  EXPECT_TRUE(made.has_value());
  const auto bytes = made.value_or(std::vector<std::uint8_t>(2801));
  return std::string(bytes.begin(), bytes.end());
}

// The manifest text of a package. The digest covers the bare image, not the zip around it. Version
// and device type are taken as given and not compared with the image, and they go into the JSON
// unescaped, so they must hold no quotes or backslashes.
std::string package_of(const std::string& image, std::string_view version, std::string_view device_type) {
  return R"({"version":")" + std::string(version) + R"(","device_type":")" + std::string(device_type) +
         R"(","digest":{"value":")" + infra::sha256_hex(image) + R"(","algorithm":"sha256"}})";
}

// A package of the image of that type and version, declaring `device_type`, in `dir`.
std::filesystem::path write_package(const std::filesystem::path& dir, sim::DeviceType type, Version v,
                                    std::string_view device_type) {
  // The name comes from the declared type and the version, for example ZH2-0.14.0.zip, so two
  // packages that agree in both would land on the same path within one directory.
  const auto zip = dir / (std::string(device_type) + "-" + text(v) + ".zip");
  const std::string image = image_of(type, v);
  EXPECT_TRUE(test::write_zip(zip, {{"firmware.bin", image}, {"manifest.json", package_of(image, text(v), device_type)}}));
  return zip;
}

// The catalog: per model code its versions (the last is latest), each downloadable as a package.
class Catalog {
 public:
  // The handlers run on the HTTP server's threads while the test thread may call set(), so each
  // one takes mu_ before it touches the maps. They capture this, which ties the routes to this one
  // object.
  Catalog() {
    http_.server().Get("/api/v2/firmwares", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // The model code is the first three characters of the serial number: ZG1J0871 asks for the
      // list under ZG1. A code that was never set gets an empty list here, and so an empty data
      // array.
      const std::string code = req.get_param_value("sn").substr(0, 3);
      Json data = Json::array();
      for (const auto& v : versions_[code]) data.push_back(entry(code, v));
      res.set_content(Json{{"code", 0}, {"msg", "ok"}, {"data", data}}.dump(), "application/json");
    });
    http_.server().Get("/api/v2/firmwares/latest", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string code = req.get_param_value("sn").substr(0, 3);
      // The uuid has the same form as the id in the listing, code-version, such as ZG1-0.12.0.
      // Since back() needs a non-empty list, set() must have given the code at least one version
      // before its latest is asked for.
      res.set_content(Json{{"code", 0}, {"data", {{"uuid", code + "-" + text(versions_[code].back())}}}}.dump(),
                      "application/json");
      // Runs after the answer has been composed, so this answer still names the old latest version
      // and the next request sees the new list. The exchange empties next_[code], which makes the
      // switch happen once; an empty entry means that no change is waiting.
      if (auto next = std::exchange(next_[code], {}); !next.empty()) versions_[code] = std::move(next);
    });
    // The captured part of the path is the id that entry() puts into download_url. An id without a
    // package gets an empty body.
    http_.server().Get(R"(/api/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(zips_[req.matches[1]], "application/zip");
    });
  }
  // Builds a real zip per version and keeps its bytes in memory, so the temporary directory is
  // needed just for the one iteration. The order of the versions matters, because the last one is
  // what the latest route answers. The code is also written into each manifest as the device type.
  void set(sim::DeviceType type, std::string code, std::vector<Version> versions) {
    std::lock_guard lock(mu_);
    for (const auto& v : versions) {
      const test::TempDir dir;
      zips_[code + "-" + text(v)] = test::read_file(write_package(dir.path(), type, v, code));
    }
    versions_[code] = std::move(versions);
  }
  // The listing once the next latest-firmware answer has gone out.
  void after_first_latest(sim::DeviceType type, const std::string& code, std::vector<Version> versions) {
    // The current list is copied before set() replaces it. The lock sits inside the lambda so that
    // it is released before set() locks mu_ again, since std::mutex must not be locked twice by
    // one thread.
    const auto now = [&] {
      std::lock_guard lock(mu_);
      return versions_[code];
    }();
    set(type, code, versions);
    std::lock_guard lock(mu_);
    // Puts the old list back and parks the new one in next_. The packages that set() built stay in
    // zips_, so they can be downloaded as soon as the list switches. Call this before the command
    // starts, because the new list stands in versions_ for a moment between the two locks.
    next_[code] = std::exchange(versions_[code], now);
  }

 private:
  // The caller holds mu_. Size and sha256 describe the zip as downloaded, whereas the digest over
  // the image inside it is in the package's own manifest. The download path is relative to the
  // /api base that ZARN_API_URL names, and so reaches the /api/files/ route.
  Json entry(const std::string& code, Version v) {
    const std::string id = code + "-" + text(v);
    const std::string& zip = zips_[id];
    return {{"id", id},
            {"device_type_code", code},
            {"version", text(v)},
            {"file_size", zip.size()},
            {"sha256", infra::sha256_hex(zip)},
            {"manifest", {{"version", text(v)}, {"digest", {{"value", "ab"}, {"algorithm", "sha256"}}}}},
            {"download_url", "/files/" + id}};
  }
  test::LoopbackHttp http_;
  // Declared after http_ because its initializer asks the running server for its base address.
  // With the variable set, the command's catalog requests come to this object instead of a public
  // service.
  test::ScopedEnv api_{"ZARN_API_URL", http_.base() + "/api"};
  std::mutex mu_;
  std::map<std::string, std::vector<Version>> versions_;
  std::map<std::string, std::string> zips_;
  std::map<std::string, std::vector<Version>> next_;
};

// What one run() of the command left behind. The result is either an exit code or an Error; the
// report is standard output parsed as JSON, which is a discarded value when the output was for
// humans.
struct Flashed {
  CommandResult result;
  Json report;
  std::string err;
};

// Holds the simulated devices, the catalog and the command environment for one test. boot() can be
// called again within a test to replace the devices, and it then also renews the settings and
// pointers in env, so changes a test made to those must come after its last boot().
class UpgradeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another test process's glove of the same serial number, shared through its bridge, must not answer the
    // fresh read that follows a failed flash.
    ASSERT_FALSE(test::private_runtime_dir_path().empty());
    boot({0, 11, 0}, {0, 13, 0});
  }

  // Fresh simulators on these firmware versions (both slots of a fresh device are verified), the glove with the
  // firmware switches of `glove_faults` (blank-separated). With a ZH1 version, a ZH1 third.
  void boot(Version glove_version, Version hand_version, const std::string& glove_faults = "",
            std::optional<Version> zh1_version = {}) {
    // The old set is taken down first. devices goes before the simulators because it was built
    // from raw pointers to them, and sides is emptied so that the indexes start again at 0.
    devices = nullptr;
    glove = nullptr;
    hand = nullptr;
    zh1 = nullptr;
    sides.clear();
    // The order of the start() calls fixes the indexes into sides that active() and the tests use:
    // 0 is the glove, 1 the ZH2 hand and 2 the ZH1, when there is one.
    glove = start("ZG1J0871", sim::DeviceType::Glove, glove_version);
    hand = start("ZH2K0872", sim::DeviceType::Zh2, hand_version);
    std::istringstream faults(glove_faults);
    // Applied after start() has set kQuick, so a switch given here overrides the quick value:
    // "power-loss-at=1000 reboot-ms=1500" replaces the 200 ms reboot. The switches go to the glove
    // alone.
    for (std::string sw; faults >> sw;) EXPECT_EQ(sides[0]->apply(sw), "ok") << sw;
    // Devices reached by address only are left out of the scan, as a broadcast that does not reach them.
    std::vector<sim::Simulator*> sims;
    if (!unlisted.contains("glove")) sims.push_back(glove.get());
    if (!unlisted.contains("hand")) sims.push_back(hand.get());
    if (zh1_version) {
      zh1 = start("ZH1K0873", sim::DeviceType::Zh1, *zh1_version);
      sims.push_back(zh1.get());
    }
    devices = std::make_unique<test::SimDevices>(std::move(sims));
    // A fresh object at each boot. Tests that need another limit copy it, change the copy and put
    // that into env, which keeps the executor and the other limits set up here.
    auto settings = std::make_shared<UpgradeSettings>();
    settings->device_budget = 30s;
    settings->confirm_limit = 10s;
    settings->plan = {.limit = 30s, .catalog = {.request_timeout = 10s}};
    sdk::UpgradeRunOptions options;
    // Timeouts matched to the simulators' short phases. Polling every 20 ms lets a 40 ms write be
    // noticed, and 3000 ms for the reconnect leaves ample room for a 200 ms reboot while a 6000 ms
    // reboot exceeds it.
    options.tune = [](sdk::UpgradeSettings& s) {
      s.status_poll_interval_ms = 20;
      s.processing_idle_timeout_ms = 3000;
      s.erase_reconnect_timeout_ms = 5000;
      s.reboot_reconnect_timeout_ms = 3000;
      s.chunk_timeout_ms = 1000;  // the default: a loaded machine delays a block's reply past 300 ms
    };
    // The executor works through the sdk member, while planning and checking go through
    // env.devices, set below. Both point into the current devices object, so they must be set anew
    // whenever it is replaced.
    options.manager = &devices->sdk;
    // Answers at once that the export was skipped for lack of the capability, so a flash here
    // involves no telemetry traffic with the simulator.
    options.export_telemetry = [](const sdk::Device&, const std::atomic<bool>&) {
      namespace ds = sdk::telemetry::device_source;
      return ds::ExportOutcome{ds::ExportSkipped{ds::ExportSkipReason::NoCapability}};
    };
    // Captures options by value because the executor is called long after boot() has returned and
    // its local is gone. The manager inside remains a plain pointer into devices.
    settings->executor = [options](sdk::ExecutorContext c) { return sdk::upgrade_entry(std::move(c), options); };
    env.upgrade_settings = settings;
    env.devices = &devices->manager;
  }

  // Starts one simulator, gives it its versions and then fits the firmware side that carries out
  // erase, write and reboot. The side is appended to sides, so callers depend on the order of
  // these calls. The second version, {1, 0, 0}, is what a later test changes to make the device
  // look like another one.
  std::unique_ptr<sim::Simulator> start(std::string sn, sim::DeviceType type, Version version) {
    auto sim = test::start_simulator(std::move(sn), type);
    sim->model().set_versions(version, {1, 0, 0});
    auto side = sim::fit_firmware(*sim);
    EXPECT_TRUE(side.has_value());
    for (const auto& sw : kQuick) EXPECT_EQ((*side)->apply(sw), "ok") << sw;
    sides.push_back(*side);
    return sim;
  }

  // Reads the slot table from the firmware side directly, without the client or the command, so it
  // checks the command's report against an independent source.
  std::string active(std::size_t which) {
    const auto slots = sides[which]->master();
    return text(slots.versions[slots.active]);
  }

  // Runs the command in-process with the given text as standard input and collects both output
  // streams. Parsing is done with exceptions off, so human output or an empty stream yields a
  // discarded report and the test goes on to its own checks.
  Flashed run(UpgradeArgs args, OutputMode mode = OutputMode::Json, const std::string& input = "") {
    env.output_mode = mode;
    Flashed out;
    const auto io = test::with_std_streams(input, [&] { out.result = run_upgrade(env, args); });
    out.report = Json::parse(io.out, nullptr, false);
    out.err = io.err;
    return out;
  }

  static TargetArgs sn(std::string s) { return {.sn = std::move(s), .address = {}, .handedness = {}}; }
  static TargetArgs address(const sim::Simulator& s) { return {.sn = {}, .address = s.udp_address(), .handedness = {}}; }

  // Read by boot(), and SetUp() has already booted with it empty. A test therefore fills it and
  // then calls boot() again.
  std::set<std::string> unlisted;  // "glove", "hand": devices the scan of the next boot does not find

  // Declared before home, which needs its path. Members are destroyed in reverse, so HOME is
  // restored before the directory object goes.
  test::TempDir home_dir;
  test::ScopedEnv home{"HOME", home_dir.path().string()};
  std::vector<std::shared_ptr<sim::FirmwareSide>> sides;
  std::unique_ptr<sim::Simulator> glove, hand, zh1;
  // Declared after the simulators so that it is destroyed before them, the same order that boot()
  // keeps when it replaces the devices.
  std::unique_ptr<test::SimDevices> devices;
  Catalog catalog;
  CommandEnv env;
};

TEST_F(UpgradeCommand, CheckTellsEachDeviceAndAMissingOneFails) {
  catalog.set(sim::DeviceType::Glove, "ZG1", {{0, 11, 0}, {0, 12, 0}});
  catalog.set(sim::DeviceType::Zh2, "ZH2", {{0, 12, 0}});
  auto all = run({.check = true});
  // Here and in the other tests, 9 stands in for a run that ended in an Error, so that it differs
  // from the exit codes 0 and 1 and the comparison fails with the captured text.
  ASSERT_EQ(all.result.value_or(9), 0) << all.err;
  ASSERT_EQ(all.report["devices"].size(), 2u) << all.report.dump();
  // Rows are looked up by serial number, so the test does not depend on the order in which the
  // scan finds the devices.
  std::map<std::string, Json> by_sn;
  for (const auto& d : all.report["devices"]) by_sn[d["sn"]] = d;
  // Comparing the dump also pins the order of the members, because ordered_json keeps them as they
  // were printed.
  EXPECT_EQ(by_sn["ZG1J0871"].dump(),
            R"({"sn":"ZG1J0871","device_type":"zarn_glove","current_version":"0.11.0","latest_version":"0.12.0",)"
            R"("status":"update available","error":null})");
  // The hand runs 0.13.0 and its catalog ends at 0.12.0, so it is ahead rather than due for an
  // update.
  EXPECT_EQ(by_sn["ZH2K0872"]["status"], "ahead");

  // A serial number that no device has still gives a row in the report and exit code 1, not an
  // Error without a report.
  auto absent = run({.target = sn("ZG1X9999"), .check = true});
  EXPECT_EQ(absent.result.value_or(9), 1);
  ASSERT_EQ(absent.report["devices"].size(), 1u);
  EXPECT_EQ(absent.report["devices"][0]["sn"], "ZG1X9999");
  EXPECT_EQ(absent.report["devices"][0]["status"], "failed");
  EXPECT_TRUE(absent.report["devices"][0]["latest_version"].is_null());
}

// The SDK's manager, with something done right after each scan.
class AfterScan final : public test::ForwardingManager {
 public:
  AfterScan(device::DeviceManager& inner, std::function<void()> then)
      : ForwardingManager(inner), then_(std::move(then)) {}
  std::expected<std::vector<device::ScannedDevice>, sdk::SdkError> aggregate_scan() override {
    auto found = inner_.aggregate_scan();
    // The action runs after the scan result is in hand and before the caller gets it, so the
    // caller works with a list that is already out of date. The exchange empties then_, so a
    // second scan does nothing extra.
    if (then_) std::exchange(then_, {})();
    return found;
  }

 private:
  std::function<void()> then_;
};

TEST_F(UpgradeCommand, ADeviceGoneAfterTheScanIsAFailedCheckRow) {
  catalog.set(sim::DeviceType::Glove, "ZG1", {{0, 12, 0}});
  catalog.set(sim::DeviceType::Zh2, "ZH2", {{0, 12, 0}});
  // The hand is in the scan result but has lost its power by the time the check wants to read it.
  // Its failure must stay in its own row: the glove is still compared with the catalog, and the
  // exit code becomes 1.
  AfterScan gone(devices->manager, [this] { hand->power_off(std::nullopt); });
  env.devices = &gone;
  auto out = run({.check = true});
  EXPECT_EQ(out.result.value_or(9), 1);
  ASSERT_EQ(out.report["devices"].size(), 2u) << out.report.dump();
  std::map<std::string, Json> by_sn;
  for (const auto& d : out.report["devices"]) by_sn[d["sn"]] = d;
  EXPECT_EQ(by_sn["ZG1J0871"]["status"], "update available");
  EXPECT_EQ(by_sn["ZH2K0872"]["status"], "failed");
  EXPECT_TRUE(by_sn["ZH2K0872"]["error"].is_string());
}

TEST_F(UpgradeCommand, ListNeedsOneDevice) {
  catalog.set(sim::DeviceType::Glove, "ZG1", {{0, 11, 0}, {0, 12, 0}});
  // With both simulators in the scan the listing has no single target. This is an Error, unlike a
  // failed device, which gets a row and an exit code.
  auto several = run({.list = true});
  ASSERT_FALSE(several.result.has_value());
  EXPECT_NE(several.result.error().alternate().find("found 2 devices"), std::string::npos);
  auto one = run({.target = sn("ZG1J0871"), .list = true});
  ASSERT_EQ(one.result.value_or(9), 0) << one.err;
  const auto& row = one.report["devices"][0];
  EXPECT_TRUE(row["error"].is_null());
  ASSERT_EQ(row["firmwares"].size(), 2u);
  // The newest version is listed first, although the catalog sends them oldest first.
  EXPECT_EQ(row["firmwares"][0]["version"], "0.12.0");
}

TEST_F(UpgradeCommand, RefusalsComeBeforeAnyScan) {
  // JSON output cannot ask for confirmation, so without --yes the command refuses at once. The
  // last check of this test, that the manager has no connected device, shows that it had not
  // reached for one.
  const auto refused = run({.target = sn("ZG1J0871")});
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error().alternate(),
            "refusing to upgrade without --yes in non-interactive output mode (--json/--jsonl)");
  UpgradeArgs mixed{.check = true, .rollback = RollbackArgs{.sn = "X"}};
  EXPECT_EQ(reject_mixed_action(mixed).error().alternate(),
            "`upgrade rollback` does not accept upgrade flags: --check");
  // A serial number given before the subcommand belongs to the upgrade flags, not to the rollback,
  // so the message says where to move it. The yes flag set next is not among the rejected ones.
  mixed.target.sn = "A";
  mixed.yes = true;
  EXPECT_EQ(reject_mixed_action(mixed).error().alternate(),
            "`upgrade rollback` does not accept upgrade flags: --check, --sn (before the subcommand; move it after: "
            "`upgrade rollback --sn <SN>`)");
  // More than one leading v is dropped, while a version with two numbers is refused with a pointer
  // to --file.
  EXPECT_EQ(parse_target_version("vv0.11.0").value_or(""), "0.11.0");
  EXPECT_EQ(parse_target_version("0.11").error().alternate(),
            "invalid version '0.11' (expected e.g. 0.11.0); to flash a local file use --file <PATH>");
  EXPECT_TRUE(devices->sdk.list_connected_devices().empty());
}

// The three runs build on each other. The first leaves the glove on 0.13.0, the second is refused
// and changes nothing, and the third finds the glove already on the version of its package and
// skips it.
TEST_F(UpgradeCommand, LocalFiles) {
  test::TempDir dir;
  const auto bare = dir.path() / "fw.bin";
  test::write_file(bare, image_of(sim::DeviceType::Glove, {0, 13, 0}));
  auto flashed = run({.target = sn("ZG1J0871"), .file = bare.string(), .yes = true});
  ASSERT_EQ(flashed.result.value_or(9), 0) << flashed.err;
  const auto& row = flashed.report["devices"][0];
  EXPECT_EQ(row["status"], "ok") << row.dump();
  // A bare image has no manifest, so there is no version to expect, and the note and standard
  // error both have to say that nothing was checked.
  EXPECT_TRUE(row["firmware_expected"].is_null());
  EXPECT_EQ(row["note"], "UNVERIFIED local file (no manifest, no digest/type/version check)");
  EXPECT_NE(flashed.err.find("UNVERIFIED"), std::string::npos);
  EXPECT_EQ(active(0), "0.13.0");

  // The declared type ZH2 is compared with the model code in the glove's serial number, and the
  // mismatch is a failed row with exit code 1.
  const auto zh2_zip = write_package(dir.path(), sim::DeviceType::Zh2, {0, 14, 0}, "ZH2");
  auto mismatch = run({.target = sn("ZG1J0871"), .file = zh2_zip.string(), .yes = true});
  EXPECT_EQ(mismatch.result.value_or(9), 1);
  EXPECT_EQ(mismatch.report["devices"][0]["error"], "firmware device type 'ZH2' does not match device SN 'ZG1J0871'");

  const auto same_zip = write_package(dir.path(), sim::DeviceType::Glove, {0, 13, 0}, "ZG1");
  auto again = run({.target = sn("ZG1J0871"), .file = same_zip.string(), .yes = true});
  EXPECT_EQ(again.result.value_or(9), 0);
  EXPECT_EQ(again.report["devices"][0]["status"], "skipped");
  EXPECT_EQ(again.report["devices"][0]["note"], "already on 0.13.0");
}

TEST_F(UpgradeCommand, FaultTable) {
  // One fault of the glove's firmware and what the user must be told. The text may stand in the
  // error or in the note; an empty text matches any row. flashed says whether the active slot must
  // hold the new version.
  struct Case {
    std::string fault;
    std::string status;
    std::string in_error_or_note;
    bool flashed;
  };
  const Case cases[] = {
      {"drop-block-reply=1", "ok", "", true},
      {"erase-drops-session", "ok", "", true},
      {"lose-block=1", "failed", "device kept firmware 0.11.0", false},
      {"corrupt-block=1", "failed", "confirm the firmware matches the target device type", false},
      {"power-loss-at=1000", "failed", "power lost during the transfer; the device kept firmware 0.11.0", false},
      // Still booting when the flash has already failed on the lost link.
      {"power-loss-at=1000 reboot-ms=1500", "failed", "power lost during the transfer; the device kept firmware 0.11.0",
       false},
      {"bad-image", "failed", "device kept firmware 0.11.0", false},
      {"power-loss-writing", "failed", "device kept firmware 0.11.0", false},
      {"completed-without-reboot", "failed", "expected 0.13.0", false},
      {"reboot-never-returns", "failed", "device state unknown", false},
  };
  test::TempDir dir;
  const auto zip = write_package(dir.path(), sim::DeviceType::Glove, {0, 13, 0}, "ZG1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // A failed flash can leave the glove in any state, so each case starts from new simulators.
    // The package is the same for all of them and is built once, before the loop.
    boot({0, 11, 0}, {0, 13, 0}, c.fault);
    auto out = run({.target = sn("ZG1J0871"), .file = zip.string(), .yes = true});
    ASSERT_EQ(out.report["devices"].size(), 1u) << out.err;
    const auto& row = out.report["devices"][0];
    EXPECT_EQ(row["status"], c.status) << row.dump();
    EXPECT_EQ(out.result.value_or(9), c.status == "failed" ? 1 : 0);
    // Error and note are joined with a blank so that one search covers both, whichever of them
    // carries the advice. A null on either side counts as empty text.
    const std::string told = row["error"].is_string() ? row["error"].get<std::string>() + " " : "";
    EXPECT_NE((told + (row["note"].is_string() ? row["note"].get<std::string>() : "")).find(c.in_error_or_note),
              std::string::npos)
        << row.dump() << "\n" << out.err;
    if (c.flashed) {
      EXPECT_EQ(active(0), "0.13.0");
    }
  }
}

// A device the scan does not find is reached at its address from planning to the read after the flash, also
// when it comes back from its reboot.
TEST_F(UpgradeCommand, ADeviceReachedByAddressIsUpgradedAndConfirmedThere) {
  catalog.set(sim::DeviceType::Glove, "ZG1", {{0, 11, 0}, {0, 12, 0}});
  // Both devices are hidden from the scan and then booted again, this time with the hand on
  // 0.12.0, so that the 0.13.0 packages further down are a real upgrade for it.
  unlisted = {"glove", "hand"};
  boot({0, 11, 0}, {0, 12, 0});
  auto from_catalog = run({.target = address(*glove), .yes = true});
  ASSERT_EQ(from_catalog.result.value_or(9), 0) << from_catalog.err << from_catalog.report.dump();
  EXPECT_EQ(from_catalog.report["devices"][0]["status"], "ok");
  EXPECT_EQ(from_catalog.report["devices"][0]["firmware_after"], "0.12.0");
  EXPECT_EQ(active(0), "0.12.0");

  test::TempDir dir;
  struct Case {
    std::size_t which;
    sim::DeviceType type;
    std::string code;
  };
  for (const Case& c : {Case{0, sim::DeviceType::Glove, "ZG1"}, Case{1, sim::DeviceType::Zh2, "ZH2"}}) {
    SCOPED_TRACE(c.code);
    const auto zip = write_package(dir.path(), c.type, {0, 13, 0}, c.code);
    // One capture per device, so the records checked below belong to this flash alone.
    rt::log::Capture cap;
    auto out = run({.target = address(c.which == 0 ? *glove : *hand), .file = zip.string(), .yes = true});
    // The link lost while the device restarts is expected: none of it reaches a terminal that shows warnings.
    for (const auto& r : cap.records()) {
      const bool link = r.target.starts_with("zarn_client::message::actor") || r.target.starts_with("zarn_client::device");
      EXPECT_FALSE(link && r.level >= rt::log::Level::Warn) << r.target << ": " << r.message;
    }
    ASSERT_EQ(out.result.value_or(9), 0) << out.err << out.report.dump();
    const auto& row = out.report["devices"][0];
    EXPECT_EQ(row["status"], "ok") << row.dump();
    EXPECT_EQ(row["firmware_after"], "0.13.0");
    EXPECT_TRUE(row["note"].is_null()) << row.dump();
    EXPECT_EQ(active(c.which), "0.13.0");
  }
}

// The executor gives up on a ZH2 that takes longer to come back than its reconnect allows; the read after it finds
// the new firmware running, so the flash worked and nothing advises undoing it.
TEST_F(UpgradeCommand, AFlashConfirmedAfterTheExecutorGaveUpIsOk) {
  // Twice the 3000 ms that the executor allows for the reconnect after the reboot. The hand does
  // return, but after the executor has reported a failure.
  ASSERT_EQ(sides[1]->apply("reboot-ms=6000"), "ok");
  auto settings = std::make_shared<UpgradeSettings>(*env.upgrade_settings);
  // The read after the flash has to outlast the 6 s reboot, so its limit is raised from the 10 s
  // that boot() sets.
  settings->confirm_limit = 20s;
  env.upgrade_settings = settings;
  test::TempDir dir;
  const auto zip = write_package(dir.path(), sim::DeviceType::Zh2, {0, 14, 0}, "ZH2");
  auto out = run({.target = sn("ZH2K0872"), .file = zip.string(), .yes = true});
  ASSERT_EQ(out.result.value_or(9), 0) << out.err << out.report.dump();
  const auto& row = out.report["devices"][0];
  EXPECT_EQ(row["status"], "ok") << row.dump();
  EXPECT_EQ(row["firmware_after"], "0.14.0");
  // The dump is searched because the note may be null or a string, and both can be dumped.
  EXPECT_EQ(row["note"].dump().find("rollback"), std::string::npos) << row.dump();
  EXPECT_EQ(active(1), "0.14.0");
}

TEST_F(UpgradeCommand, AGloveCrossesTheTransitionInTwoSteps) {
  // From 0.11.2 the glove goes to 0.12.0 first and then to 0.13.0, so the catalog must offer both.
  // The two flashes make one row: its version before is that of the first step and its version
  // after that of the last.
  catalog.set(sim::DeviceType::Glove, "ZG1", {{0, 12, 0}, {0, 13, 0}});
  boot({0, 11, 2}, {0, 13, 0});
  auto out = run({.target = sn("ZG1J0871"), .yes = true});
  ASSERT_EQ(out.result.value_or(9), 0) << out.err << out.report.dump();
  const auto& row = out.report["devices"][0];
  EXPECT_EQ(row["status"], "ok") << row.dump();
  EXPECT_EQ(row["firmware_before"], "0.11.2");
  EXPECT_EQ(row["firmware_after"], "0.13.0");
  EXPECT_EQ(active(0), "0.13.0");
}

}  // namespace
}  // namespace command_test
}  // namespace zarn::cli::upgrade

namespace zarn::cli::upgrade {
namespace command_test {  // names of its own in the unity unit it shares with the other upgrade tests
namespace {

TEST_F(UpgradeCommand, AZh1IsConfirmedOverAFreshConnection) {
  // Its result carries no versions: the version after is read from the device itself.
  boot({0, 11, 0}, {0, 13, 0}, "", Version{0, 11, 0});
  test::TempDir dir;
  const auto zip = write_package(dir.path(), sim::DeviceType::Zh1, {0, 13, 0}, "ZH1");
  auto out = run({.target = sn("ZH1K0873"), .file = zip.string(), .yes = true});
  ASSERT_EQ(out.result.value_or(9), 0) << out.err << out.report.dump();
  EXPECT_EQ(out.report["devices"][0]["firmware_after"], "0.13.0");
  EXPECT_EQ(active(2), "0.13.0");
}

TEST_F(UpgradeCommand, ToDropsItsLeadingV) {
  catalog.set(sim::DeviceType::Glove, "ZG1", {{0, 11, 0}, {0, 11, 5}, {0, 12, 0}});
  // The target is neither the running version nor the latest, so the result shows that the flag
  // was followed. The expected version is reported as 0.11.5, without the v.
  auto out = run({.target = sn("ZG1J0871"), .to = "v0.11.5", .yes = true});
  ASSERT_EQ(out.result.value_or(9), 0) << out.err << out.report.dump();
  EXPECT_EQ(out.report["devices"][0]["firmware_expected"], "0.11.5");
  EXPECT_EQ(active(0), "0.11.5");
}

TEST_F(UpgradeCommand, AGloveAlreadyPastTheTransitionSkipsThatStep) {
  catalog.set(sim::DeviceType::Glove, "ZG1", {{0, 12, 0}, {0, 13, 0}});
  boot({0, 11, 2}, {0, 13, 0});
  // Planning and flashing are called separately here, which lets the test change the device
  // between the two. At 0.11.2 the plan has two steps, by way of 0.12.0.
  const auto planned = plan_device_upgrade(env, sn("ZG1J0871"), std::nullopt, false, upgrade_settings(env).plan);
  ASSERT_TRUE(std::holds_alternative<DevicePlan>(planned));
  ASSERT_EQ(std::get<DevicePlan>(planned).size(), 2u);
  // The glove got to 0.12.0 in the meantime.
  boot({0, 12, 0}, {0, 13, 0});
  report::UpgradeRow row;
  // The plan was made for 0.11.2, but the boot above put a glove of the same serial number on
  // 0.12.0. The first step has nothing left to do, and the row's version before is the one found
  // now, not the one in the plan.
  test::with_std_streams("", [&] { row = run_device_plan(std::get<DevicePlan>(planned), env, false); });
  EXPECT_EQ(row.status, "ok") << row.error.value_or("") << row.note.value_or("");
  EXPECT_EQ(row.firmware_before, "0.12.0");
  EXPECT_EQ(row.firmware_after, "0.13.0");
  EXPECT_EQ(active(0), "0.13.0");
}

// The SETs of a resource the device received.
std::size_t sets_of(sim::Simulator& sim, std::string_view name) {
  // A resource the model does not have counts as no SETs.
  const auto res = sim.model().resource(name);
  if (!res) return 0;
  std::size_t n = 0;
  for (const auto& f : sim.log().received()) {
    // Bytes 3 and 4 of a SET's payload hold the resource id, low byte first: 0x34 followed by 0x12
    // is 0x1234. The size test comes first so that a shorter payload is never indexed there.
    if (f.header.msg_type == client::msg::SET && f.payload.size() >= 5 &&
        (f.payload[3] | f.payload[4] << 8) == res->resource_id) {
      ++n;
    }
  }
  return n;
}

TEST_F(UpgradeCommand, ADeviceThatIsNoLongerThePlannedOneIsNotFlashed) {
  catalog.set(sim::DeviceType::Glove, "ZG1", {{0, 12, 0}});
  const auto planned = plan_device_upgrade(env, sn("ZG1J0871"), std::nullopt, false, upgrade_settings(env).plan);
  ASSERT_TRUE(std::holds_alternative<DevicePlan>(planned));
  // The first version stays at 0.11.0 and the second goes from the {1, 0, 0} of start() to {2, 0,
  // 0}, so the serial number and firmware still match the plan but the identity does not.
  glove->model().set_versions({0, 11, 0}, {2, 0, 0});
  report::UpgradeRow row;
  test::with_std_streams("", [&] { row = run_device_plan(std::get<DevicePlan>(planned), env, false); });
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, "device identity changed since firmware selection; run upgrade again");
  // No SET of upgrade_control arrived, so the refusal came before the flash was begun and not
  // halfway through it.
  EXPECT_EQ(sets_of(*glove, "upgrade_control"), 0u);
}

TEST_F(UpgradeCommand, ACatalogThatChangesAfterThePreviewIsShownAgain) {
  // Each step's Writing line needs a status poll while the glove writes: in the quick 40 ms write, a loaded
  // machine's late poll found it rebooting already.
  ASSERT_EQ(sides[0]->apply("write-ms=1000"), "ok");
  catalog.set(sim::DeviceType::Glove, "ZG1", {{0, 12, 0}});
  // The preview is made from a catalog that ends at 0.12.0. The answer that names it as latest
  // also switches the list, so the plan looked up after the first yes has 0.13.0 as its target,
  // with 0.12.0 as a step on the way.
  catalog.after_first_latest(sim::DeviceType::Glove, "ZG1", {{0, 12, 0}, {0, 13, 0}});
  // Human output without --yes makes the command ask, and the two y lines answer the first preview
  // and the changed one.
  auto out = run({.target = sn("ZG1J0871")}, OutputMode::Human, "y\ny\n");
  ASSERT_EQ(out.result.value_or(9), 0) << out.err;
  std::size_t prompts = 0;
  for (auto at = out.err.find("proceed? [y/N] "); at != std::string::npos; at = out.err.find("proceed?", at + 1)) {
    ++prompts;
  }
  EXPECT_EQ(prompts, 2u) << out.err;
  EXPECT_EQ(active(0), "0.13.0");
  // No terminal, so no bar: a state line at each change instead, from the start of each of the two steps.
  std::vector<std::string> states;
  std::istringstream lines(out.err);
  for (std::string line; std::getline(lines, line);) {
    // The prefix is ten characters long, eight of serial number and two for the colon and blank,
    // so what remains is the bare state.
    if (line.starts_with("ZG1J0871: ")) states.push_back(line.substr(10));
  }
  const std::vector<std::string> one = {"Preparing", "Transferring", "Writing", "Waiting for reboot", "Done"};
  std::vector<std::string> both = one;
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(states, both) << out.err;
}

TEST_F(UpgradeCommand, AStuckDeviceEndsAtTheDeadline) {
  boot({0, 11, 0}, {0, 13, 0}, "stuck-upgrading");
  auto settings = std::make_shared<UpgradeSettings>(*env.upgrade_settings);
  // The glove never leaves its upgrading state, so the run can end by the budget alone; 2 s
  // instead of 30 s keeps the test short.
  settings->device_budget = 2s;
  env.upgrade_settings = settings;
  test::TempDir dir;
  const auto zip = write_package(dir.path(), sim::DeviceType::Glove, {0, 13, 0}, "ZG1");
  auto out = run({.target = sn("ZG1J0871"), .file = zip.string(), .yes = true});
  EXPECT_EQ(out.result.value_or(9), 1);
  const auto& row = out.report["devices"][0];
  EXPECT_EQ(row["error"], "upgrade did not finish in time; the device may be stuck or unreachable");
  EXPECT_EQ(row["note"],
            "device state unknown; check with `zarn upgrade --check --sn ZG1J0871` before retrying");
  // The run that was given up may still be busy in the background, so the process is marked to
  // exit without waiting for it.
  EXPECT_TRUE(infra::exit_without_waiting());
  EXPECT_EQ(active(0), "0.11.0");
  // The abandoned run still uses the devices: they stay for the rest of the process.
  (void)devices.release();
  (void)glove.release();
  (void)hand.release();
  sides.clear();
}

}  // namespace
}  // namespace command_test
}  // namespace zarn::cli::upgrade
