// Planning an upgrade: simulated devices of given versions, found by the loopback scan, and a catalog of the
// test's own on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>

#include "commands/upgrade/plan.hpp"
#include "forwarding_manager.hpp"
#include "infra/process_exit.hpp"
#include "loopback_http.hpp"
#include "sim_devices.hpp"
#include "std_streams.hpp"

namespace zarn::cli::upgrade {
namespace upgrade_plan_sim_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using Version = std::array<std::uint8_t, 3>;

using test::start_simulator;

// The id is code and version joined by a dash, such as "ZG1-0.12.0", and it also serves as the
// sha256 text and the tail of the download URL. The latest handler below joins the same two parts
// for its uuid, so change both places together.
std::string catalog_row(std::string_view code, std::string_view version) {
  const std::string id = std::string(code) + "-" + std::string(version);
  return R"({"id":")" + id + R"(","device_type_code":")" + std::string(code) + R"(","version":")" +
         std::string(version) + R"(","file_size":2048,"sha256":")" + id +
         R"(","manifest":{"version":")" + std::string(version) +
         R"(","digest":{"value":"ab","algorithm":"sha256"}},"download_url":"/files/)" + id + R"("})";
}

// The catalog service: per model code the versions it lists and the one it calls latest.
class CatalogServer {
 public:
  // The handlers capture this and read the listings on each request, so a test may call set after
  // construction and the next request sees it.
  CatalogServer() {
    http_.server().Get("/api/v2/firmwares", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // The first three characters of the serial pick the listing: "ZG1J0001" gives "ZG1". An
      // unknown code is inserted with an empty listing, so the answer is an empty data array and
      // not an HTTP error.
      const auto& c = by_code_[req.get_param_value("sn").substr(0, 3)];
      std::string body = R"({"code":0,"msg":"ok","data":[)";
      // Each row but the first gets a leading comma, so an empty listing still makes valid JSON.
      // Rows keep the order given to set.
      for (std::size_t i = 0; i < c.versions.size(); ++i) body += (i ? "," : "") + catalog_row(c.code, c.versions[i]);
      res.set_content(body + "]}", "application/json");
    });
    http_.server().Get("/api/v2/firmwares/latest", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const auto& c = by_code_[req.get_param_value("sn").substr(0, 3)];
      res.set_content(R"({"code":0,"data":{"uuid":")" + c.code + "-" + c.latest + "\"}}", "application/json");
    });
  }
  // Replaces the whole listing for the code and merges nothing, which lets a test drop a version
  // that SetUp had listed.
  void set(std::string code, std::vector<std::string> versions, std::string latest) {
    std::lock_guard lock(mu_);
    by_code_[code] = {code, std::move(versions), std::move(latest)};
  }

 private:
  struct Listing {
    std::string code;
    std::vector<std::string> versions;
    std::string latest;
  };
  test::LoopbackHttp http_;
  // Must stay below http_, because members are initialised in declaration order and this one reads
  // the server's base address.
  test::ScopedEnv api_{"ZARN_API_URL", http_.base() + "/api"};
  std::mutex mu_;
  std::map<std::string, Listing> by_code_;
};

TargetArgs by_sn(std::string sn) { return {.sn = std::move(sn), .address = {}, .handedness = {}}; }

// A plan as "version[ transition][ downgrade][ >=min]" per step, or a row as "status sn before: detail".
std::vector<std::string> shape(const PlanOutcome& outcome) {
  // Flattens either kind of outcome to plain strings, so that a test can compare a whole plan with
  // one EXPECT_EQ and get a readable diff.
  std::vector<std::string> out;
  if (const auto* row = std::get_if<report::UpgradeRow>(&outcome)) {
    // A row without a known version prints "null". The detail is the error if there is one, else
    // the note, else nothing.
    out.push_back(row->status + " " + row->sn + " " + row->firmware_before.value_or("null") + ": " +
                  row->error.value_or(row->note.value_or("")));
    return out;
  }
  for (const auto& s : std::get<DevicePlan>(outcome)) {
    // The marks are appended in a fixed order, and an unknown version before the step prints as
    // "?". A glove's second step reads "0.13.0 >=0.12.0 from 0.11.2": the version before is the
    // one the device had when planned, not the result of the first step.
    out.push_back(s.firmware.version + (s.transition_target ? " transition" : "") + (s.downgrade ? " downgrade" : "") +
                  (s.requires_at_least ? " >=" + *s.requires_at_least : "") + " from " + s.before.value_or("?"));
  }
  return out;
}

// The two simulators and their manager are shared by the whole suite, while the catalog and the
// environment are new for each test.
class UpgradePlanning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    glove = start_simulator("ZG1J0001", sim::DeviceType::Glove).release();
    hand = start_simulator("ZH2K0002", sim::DeviceType::Zh2).release();
    devices = new test::SimDevices({glove, hand});
  }
  static void TearDownTestSuite() {
    // The manager was built from the simulators' pointers, so it is deleted before them.
    delete devices;
    delete glove;
    delete hand;
  }
  void SetUp() override {
    catalog.set("ZG1", {"0.11.0", "0.12.0", "0.13.0"}, "0.13.0");
    catalog.set("ZH2", {"0.11.0", "0.12.0", "0.13.0"}, "0.13.0");
  }
  // Checked after every test of the fixture, failed plans included: planning has to close each
  // session it opened.
  void TearDown() override { EXPECT_TRUE(devices->sdk.list_connected_devices().empty()); }

  // The version set here stays on the shared simulator afterwards, so a test that depends on a
  // device's version sets it first and does not rely on test order.
  std::vector<std::string> plan(sim::Simulator* sim, Version firmware, std::optional<std::string> to, bool force) {
    sim->model().set_versions(firmware, {1, 0, 0});
    const auto sn = sim->model().identity().sn;
    return shape(plan_device_upgrade(env, by_sn(sn), to, force, {.limit = 60s, .catalog = {.request_timeout = 10s}}));
  }

  static sim::Simulator* glove;
  static sim::Simulator* hand;
  static test::SimDevices* devices;
  CatalogServer catalog;
  // Initialised for each test object, which gtest creates after SetUpTestSuite, so the devices
  // pointer is already set.
  CommandEnv env{.output_mode = OutputMode::Json, .devices = &devices->manager};
};
sim::Simulator* UpgradePlanning::glove = nullptr;
sim::Simulator* UpgradePlanning::hand = nullptr;
test::SimDevices* UpgradePlanning::devices = nullptr;

using Lines = std::vector<std::string>;

TEST_F(UpgradePlanning, TheVersionRules) {
  struct Case {
    sim::Simulator** sim;
    Version firmware;
    std::optional<std::string> to;
    bool force;
    Lines expected;
  };
  // The cases show that a newer device is skipped when the target is merely the latest, but is
  // downgraded without force when an older version is named. Force also reinstalls an equal
  // version. Only the glove is routed through 0.12.0, and when 0.12.0 is itself the target, one
  // unmarked step is enough.
  const Case cases[] = {
      {&glove, {0, 13, 0}, {}, false, {"skipped ZG1J0001 0.13.0: already on 0.13.0"}},
      {&glove, {0, 13, 0}, {}, true, {"0.13.0 >=0.12.0 from 0.13.0"}},
      {&hand, {0, 14, 0}, {}, false,
       {"skipped ZH2K0002 0.14.0: firmware 0.14.0 is ahead of latest 0.13.0 (use --force to downgrade)"}},
      {&hand, {0, 14, 0}, "0.12.0", false, {"0.12.0 downgrade from 0.14.0"}},
      {&hand, {0, 14, 0}, {}, true, {"0.13.0 downgrade from 0.14.0"}},
      {&glove, {0, 11, 2}, "0.13.0", false, {"0.12.0 transition from 0.11.2", "0.13.0 >=0.12.0 from 0.11.2"}},
      {&hand, {0, 11, 2}, "0.13.0", false, {"0.13.0 from 0.11.2"}},
      {&glove, {0, 11, 2}, "0.12.0", false, {"0.12.0 from 0.11.2"}},
      {&glove, {0, 11, 2}, "0.9.9", false,
       {"failed ZG1J0001 0.11.2: firmware version '0.9.9' not available for this device (available: 0.13.0, "
        "0.12.0, 0.11.0)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan(*c.sim, c.firmware, c.to, c.force), c.expected)
        << (*c.sim)->model().identity().sn << " to " << c.to.value_or("latest") << (c.force ? " forced" : "");
  }
}

TEST_F(UpgradePlanning, AGloveCrossingTheTransitionNeedsItInTheCatalog) {
  // Overrides the listing from SetUp, leaving out 0.12.0. The target 0.13.0 is still listed, yet
  // the plan fails as a whole and does not fall back to a direct step.
  catalog.set("ZG1", {"0.11.0", "0.13.0"}, "0.13.0");
  EXPECT_EQ(plan(glove, {0, 11, 2}, "0.13.0", false),
            Lines{"failed ZG1J0001 0.11.2: firmware unavailable for this device"});
}

// The SDK's manager, whose disconnects close the connection and still report a failure.
class FailingDisconnect final : public test::ForwardingManager {
 public:
  using ForwardingManager::ForwardingManager;
  // The real disconnect runs first, so the check in TearDown still finds no open session although
  // the caller is told of a failure.
  std::expected<void, sdk::SdkError> disconnect_device(const device::DeviceHandle& device) override {
    (void)inner_.disconnect_device(device);
    return std::unexpected(sdk::SdkError::device_not_found());
  }
};

TEST_F(UpgradePlanning, AFailedDisconnectIsOneWarningAndThePlanStands) {
  hand->model().set_versions({0, 12, 0}, {1, 0, 0});
  FailingDisconnect failing(devices->manager);
  const CommandEnv failing_env{.output_mode = OutputMode::Json, .devices = &failing};
  PlanOutcome outcome;
  const auto io = test::with_std_streams("", [&] {
    outcome = plan_device_upgrade(failing_env, by_sn("ZH2K0002"), {}, false, {.limit = 60s, .catalog = {}});
  });
  EXPECT_EQ(shape(outcome), Lines{"0.13.0 from 0.12.0"});
  std::size_t warnings = 0;
  // The search resumes one character past the last hit, so repeated warnings are all counted.
  for (auto at = io.err.find("disconnect failed: "); at != std::string::npos;
       at = io.err.find("disconnect failed: ", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << io.err;
  // The warning belongs on standard error; standard output must stay empty here because planning
  // alone reports nothing.
  EXPECT_EQ(io.out, "");
}

TEST_F(UpgradePlanning, ATargetThatCannotBeReachedIsAFailedRowUnderItsLabel) {
  const auto row = shape(plan_device_upgrade(env, by_sn("ZG1X9999"), {}, false, {.limit = 60s, .catalog = {}}));
  ASSERT_EQ(row.size(), 1u);
  // No device was read, so the label is the serial asked for and the version is null. Only the
  // prefix is compared, which leaves the wording of the reason free.
  EXPECT_TRUE(row[0].starts_with("failed ZG1X9999 null: ")) << row[0];
}

TEST_F(UpgradePlanning, AllDevicesArePlannedInTargetOrder) {
  glove->model().set_versions({0, 11, 2}, {1, 0, 0});
  hand->model().set_versions({0, 13, 0}, {1, 0, 0});
  // The hand is already on 0.13.0 and the second serial matches no simulator, so both end as rows,
  // in the order they were asked for. Only the glove gets a plan, with the steps 0.12.0 and
  // 0.13.0.
  const auto planned = plan_all_devices(env, {by_sn("ZH2K0002"), by_sn("ZG1X9999"), by_sn("ZG1J0001")}, "0.13.0",
                                        false, {.limit = 60s, .catalog = {}});
  ASSERT_EQ(planned.plans.size(), 1u);
  EXPECT_EQ(planned.plans[0].size(), 2u);
  EXPECT_EQ(planned.plans[0][0].sn, "ZG1J0001");
  EXPECT_EQ(planned.plans[0][0].identity.hw_version, "1.0.0");
  ASSERT_EQ(planned.rows.size(), 2u);
  EXPECT_EQ(planned.rows[0].sn, "ZH2K0002");
  EXPECT_EQ(planned.rows[0].note, "already on 0.13.0");
  EXPECT_EQ(planned.rows[1].sn, "ZG1X9999");
  EXPECT_EQ(planned.rows[1].status, "failed");
}

// Without a readable version the glove's way to a release above the transition is unknown.
TEST(UpgradePlanRules, AGloveOfUnknownVersion) {
  // No device is involved: the gathered record is filled by hand, and the catalog only has to
  // answer for the code "ZG1".
  CatalogServer catalog;
  catalog.set("ZG1", {"0.11.0", "0.12.0", "0.13.0"}, "0.13.0");
  const GatheredDevice glove{.sn = "ZG1J0001", .identity = {.sn = "ZG1J0001", .hw_version = "1.0.0"},
                             .current = std::nullopt, .type_code = 1};
  EXPECT_EQ(shape(plan_gathered_device(glove, "0.13.0", false, OutputMode::Json)),
            Lines{"failed ZG1J0001 null: cannot determine firmware version required for this upgrade"});
  // The transition release itself can be planned without knowing the current version, as no
  // earlier step could be needed.
  EXPECT_EQ(shape(plan_gathered_device(glove, "0.12.0", false, OutputMode::Json)), Lines{"0.12.0 from ?"});
  GatheredDevice garbled = glove;
  // Text that is no version counts as unknown, but the row still shows it as read. With no target
  // named, the latest, 0.13.0, lies above the transition and is refused too.
  garbled.current = "nightly";
  EXPECT_EQ(shape(plan_gathered_device(garbled, {}, false, OutputMode::Json)),
            Lines{"failed ZG1J0001 nightly: cannot determine firmware version required for this upgrade"});
}

TEST(UpgradePlanBlankSerial, IsRefusedAfterTheHardwareVersionIsRead) {
  auto sim = start_simulator("        ", sim::DeviceType::Glove);
  ASSERT_TRUE(sim);
  test::SimDevices devices({sim.get()});
  CommandEnv env{.output_mode = OutputMode::Json, .devices = &devices.manager};
  // The serial is blank, so the device is targeted by its address.
  const TargetArgs target{.sn = {}, .address = sim->udp_address(), .handedness = {}};
  const auto rows = shape(plan_device_upgrade(env, target, {}, false, {.limit = 60s, .catalog = {}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("failed ")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with(": device reported an empty serial number")) << rows[0];
  // The refusal comes after a connection was made, and that session must be closed as well.
  EXPECT_TRUE(devices.sdk.list_connected_devices().empty());
}

// A manager that finds nothing and whose connect runs the test's own step.
class ConnectBy final : public device::DeviceManager {
 public:
  explicit ConnectBy(std::function<void()> step) : step_(std::move(step)) {}
  std::expected<std::vector<device::ScannedDevice>, sdk::SdkError> aggregate_scan() override {
    return std::vector<device::ScannedDevice>{};
  }
  std::expected<device::DeviceHandle, sdk::SdkError> connect_target(const device::ConnectTarget&, std::string_view,
                                                                    const std::optional<device::ConnectOptions>&) override {
    // Whatever the step does happens inside the connect call: it may block or throw. The error
    // below is returned only when the step comes back normally.
    step_();
    return std::unexpected(sdk::SdkError::device_not_found());
  }
  std::expected<void, sdk::SdkError> disconnect_device(const device::DeviceHandle&) override { return {}; }
  std::expected<void, sdk::SdkError> disconnect_by_name(std::string_view) override { return {}; }

 private:
  std::function<void()> step_;
};

TEST(UpgradePlanDeadline, AReadingPastTheLimitIsLeftRunning) {
  // Never freed: the abandoned reading may still be inside them after the test. A static keeps them reachable,
  // so that a leak check does not take them for lost.
  auto* entered = new std::latch(1);
  auto* release = new std::latch(1);
  static ConnectBy* hanging = nullptr;
  // The lambda holds both latch pointers, so the one static pointer keeps all three objects
  // reachable.
  hanging = new ConnectBy([entered, release] {
    entered->count_down();
    release->wait();
  });
  CommandEnv env{.output_mode = OutputMode::Json, .devices = hanging};
  const auto begun = std::chrono::steady_clock::now();
  const auto row = plan_device_upgrade(env, by_sn("ZG1J0001"), {}, false, {.limit = 50ms, .catalog = {}});
  // The latch is released only further down, so a plan that waited for the reading would hang. The
  // bound is far above the 50 ms limit to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
  EXPECT_EQ(shape(row), Lines{"failed ZG1J0001 null: upgrade did not finish in time; the device may be stuck or "
                              "unreachable"});
  EXPECT_TRUE(infra::exit_without_waiting());
  // The reading may reach connect only after the limit has passed; waiting here makes sure that it
  // was really started.
  entered->wait();
  release->count_down();  // the late result goes into a channel nobody reads
}

TEST(UpgradePlanPanic, WhatEscapesTheReadingIsTheTargetsRow) {
  // The exception leaves connect_target itself, and its text must end up in the failed row and not
  // end the test process.
  ConnectBy throwing([] { throw std::runtime_error("boom"); });
  CommandEnv env{.output_mode = OutputMode::Json, .devices = &throwing};
  EXPECT_EQ(shape(plan_device_upgrade(env, by_sn("ZH2K0002"), {}, false, {.limit = 60s, .catalog = {}})),
            Lines{"failed ZH2K0002 null: device connect task panicked: boom"});
}

}  // namespace
}  // namespace upgrade_plan_sim_test
}  // namespace zarn::cli::upgrade
