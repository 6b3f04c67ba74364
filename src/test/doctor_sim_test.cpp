// `zarn doctor` run in process against simulated devices found by the loopback scan: the checkup of healthy and
// broken gloves, of hands without a recipe and of devices that cannot be reached; the active item's gates (with
// the device manager counting every scan and connect), and its worker with a fake entry under Ctrl+C. The
// software look-ups go to a loopback server of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <thread>

#include <zarn/nlohmann_json.hpp>

#include "commands/doctor/doctor.hpp"
#include "commands/doctor/report.hpp"
#include "loopback_server.hpp"
#include "test/pty.hpp"
#include "test/runtime_dir.hpp"
#include "test/sim_devices.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/sim/wear_mode.hpp"

namespace zarn::cli::doctor {
namespace doctor_sim_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// A fatal assertion needs a function that returns void, so a constructor can't hold one itself. On
// failure it returns from this helper alone: the test is marked failed, but the caller goes on.
void private_runtime_dir() { ASSERT_FALSE(test::private_runtime_dir_path().empty()); }

// The latest-version look-ups answer 404 from loopback.
struct LookupsOnLoopback {
  // The server member is built before this body runs, so its address is known here. The variables
  // belong to the whole process and stay set after the fixture is gone; the next Checkup test
  // overwrites them with its own server's address.
  LookupsOnLoopback() {
    private_runtime_dir();
    ::setenv("ZARN_RELEASE_API_URL", server.base().c_str(), 1);
    ::setenv("ZARN_PACKAGE_INDEX_URL", server.base().c_str(), 1);
    ::setenv("ZARN_RELEASE_ORG", "test-org", 1);
  }
  ::zarn::test::net::LoopbackServer server;
};

// The tests fill this with designated initializers, which C++ wants in declaration order, so
// moving a field can stop existing calls from compiling. The defaults give a glove without faults
// on a hand held flat.
struct SimSetup {
  std::string sn;
  sim::DeviceType type = sim::DeviceType::Glove;
  sim::SensorFaults sensors = {};
  sim::Faults faults = {};
  std::string wear = "hold flat_open";  // a glove's wearer
};

// Starts one simulator and returns null on failure. It can't use a fatal assertion because it
// returns a value, so the callers check the pointer with ASSERT_TRUE before they hand it to
// SimDevices.
std::unique_ptr<sim::Simulator> start(SimSetup setup) {
  sim::SimOptions o;
  o.identity.sn = setup.sn;
  o.identity.type = setup.type;
  o.discovery_port = 0;
  o.faults = setup.faults;
  o.sensor_faults = setup.sensors;
  // The parsed mode is dereferenced unchecked, so the wear text must be one the parser accepts.
  // For the hand types the field is ignored.
  if (setup.type == sim::DeviceType::Glove) o.wear = *sim::parse_wear_mode(setup.wear);
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// Counts what the command asks of the device manager.
struct CountingManager final : device::DeviceManager {
  // The wrapper forwards to a manager it doesn't own, so the SimDevices behind it must live
  // longer. In the tests it is declared first for that reason.
  explicit CountingManager(device::DeviceManager& inner) : inner(inner) {}
  std::expected<std::vector<device::ScannedDevice>, sdk::SdkError> aggregate_scan() override {
    ++scans;
    return inner.aggregate_scan();
  }
  std::expected<device::DeviceHandle, sdk::SdkError> connect_target(
      const device::ConnectTarget& target, std::string_view name,
      const std::optional<device::ConnectOptions>& options) override {
    // Counted before the call is forwarded, so a refused connection counts too. A zero therefore
    // means that the command never tried.
    ++connects;
    labels.emplace_back(name);
    return inner.connect_target(target, name, options);
  }
  // Both ways of closing a device add to the same counter, so a test can expect one close without
  // knowing which call the command uses.
  std::expected<void, sdk::SdkError> disconnect_device(const device::DeviceHandle& d) override {
    ++disconnects;
    return inner.disconnect_device(d);
  }
  std::expected<void, sdk::SdkError> disconnect_by_name(std::string_view name) override {
    ++disconnects;
    return inner.disconnect_by_name(name);
  }
  device::DeviceManager& inner;
  int scans = 0, connects = 0, disconnects = 0;
  std::vector<std::string> labels;
};

// The result holds either an exit code or an error, and the tests tell the two apart: a failed
// check is an exit code with a report, a refusal is an error. The shared context keeps the
// operation's record readable after the environment in run() is gone.
struct Run {
  CommandResult result;
  std::string out;
  std::string err;
  std::shared_ptr<oplog::CommandContext> context;
};

// Runs the command in process and collects what it printed. The software budget, telemetry and
// input set below replace whatever the caller put in how; other settings, such as
// collection_timeout and entries, pass through. Tests that answer a prompt call run_doctor_flow
// directly, because the input is closed off here.
Run run(CountingManager& manager, DoctorArgs args, OutputMode mode = OutputMode::Json, DoctorRun how = {}) {
  CommandEnv env;
  env.output_mode = mode;
  env.devices = &manager;
  how.checkup.software_budget = 3s;
  how.checkup.telemetry = false;
  how.io.in = -1;  // nothing may be read unless a test gives input
  // GoogleTest allows one capture per stream at a time, so both captures must be collected before
  // this function returns, or the next run could not start its own.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = run_doctor_flow(env, args, how);
  Run out{std::move(r), testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr(), env.context};
  return out;
}

// Arguments for the run without an item. Without a serial the devices come from the scan; with
// one, the checkup is aimed at that device.
DoctorArgs checkup(std::optional<std::string> sn = std::nullopt) {
  DoctorArgs a;
  a.target.sn = std::move(sn);
  return a;
}

// The pointer leads into the caller's document and is valid as long as that document is. A node
// without an id reads as an empty string and is passed over; no match gives null.
const ordered_json* find_node(const ordered_json& nodes, std::string_view id) {
  for (const auto& n : nodes) {
    if (n.value("id", "") == id) return &n;
  }
  return nullptr;
}

// The checks of one device node, id -> status.
std::map<std::string, std::string> statuses(const ordered_json& node) {
  std::map<std::string, std::string> out;
  // The fallback argument is evaluated even when the id exists, so a check must have a label
  // either way. Two checks with the same key would leave the later status.
  for (const auto& c : node["children"]) out[c.value("id", c["label"].get<std::string>())] = c["status"];
  return out;
}

// Works for both outcomes, so it can be streamed into an assertion whichever way the run ended: a
// result of 1 reads "(exit 1)", an error gives its own text.
std::string error_of(const Run& r) { return r.result ? "(exit " + std::to_string(*r.result) + ")" : r.result.error().alternate(); }

// ---- the checkup ----

struct Checkup : testing::Test {
  LookupsOnLoopback lookups;
};

TEST_F(Checkup, HealthyGlovePassesBothChecksAndBrokenSensorsFailExactlyTheirChecks) {
  auto healthy = start({.sn = "ZG1JDC01"});
  sim::SensorFaults emf_row;
  emf_row.emf.push_back(*sim::parse_emf_fault("index:row"));
  auto no_index_rx = start({.sn = "ZG1JDC02", .sensors = emf_row});
  sim::SensorFaults film;
  // Two single pixels and one whole row. The report must keep them apart: (3,22) and (12,15) are
  // listed as pixels, while row 20 is counted once as a row and adds nothing to the pixel list.
  for (const char* f : {"high:3,22", "high:12,15", "row:20"}) film.tactile.push_back(*sim::parse_tactile_fault(f));
  auto jammed = start({.sn = "ZG1JDC03", .sensors = film});
  ASSERT_TRUE(healthy && no_index_rx && jammed);
  test::SimDevices d({healthy.get(), no_index_rx.get(), jammed.get()});
  CountingManager m(d.manager);

  auto r = run(m, checkup());
  ASSERT_TRUE(r.result) << error_of(r) << r.err;
  const auto doc = ordered_json::parse(r.out);
  // Ties the exit code to the verdict before the verdict itself is checked: 1 for "fail", 0 for
  // the rest.
  EXPECT_EQ(*r.result, doc["verdict"] == "fail" ? 1 : 0);
  EXPECT_EQ(doc["verdict"], "fail") << r.out;
  // One connection for each of the three gloves, under the checkup's own label; the active item
  // connects as "doctor-item".
  EXPECT_EQ(m.labels, (std::vector<std::string>{"doctor", "doctor", "doctor"}));

  // Node ids are the serial in lower case after "device_", so ZG1JDC01 becomes device_zg1jdc01.
  const auto* good = find_node(doc["checks"], "device_zg1jdc01");
  ASSERT_TRUE(good) << r.out;
  EXPECT_EQ((*good)["label"], "zarn_glove: ZG1JDC01");
  EXPECT_EQ(statuses(*good), (std::map<std::string, std::string>{{"emf_disconnect", "pass"},
                                                                  {"tactile_dead_pixel", "pass"}}))
      << good->dump(2);

  const auto* emf = find_node(doc["checks"], "device_zg1jdc02");
  ASSERT_TRUE(emf);
  EXPECT_EQ(statuses(*emf), (std::map<std::string, std::string>{{"emf_disconnect", "fail"},
                                                                 {"tactile_dead_pixel", "pass"}}));
  // Collects the entries under the first check that didn't pass. Exactly one may remain, which
  // shows that the lost index row isn't blamed on the other fingers.
  std::vector<std::string> failing;
  for (const auto& f : (*emf)["children"][0]["children"]) {
    if (f["status"] != "pass") failing.push_back(f["label"].get<std::string>() + " " + f.value("summary", ""));
  }
  ASSERT_EQ(failing.size(), 1U) << emf->dump(2);
  EXPECT_TRUE(failing[0].starts_with("Index")) << failing[0];
  EXPECT_NE(failing[0].find("RX"), std::string::npos) << failing[0];

  const auto* film_node = find_node(doc["checks"], "device_zg1jdc03");
  ASSERT_TRUE(film_node);
  EXPECT_EQ(statuses(*film_node)["emf_disconnect"], "pass");
  const auto& tactile = (*film_node)["children"][1];
  // Bad spots in the film are a warning, whereas the lost row on the second glove is a failure. So
  // it is the second glove, not this one, that forces the overall "fail".
  EXPECT_EQ(tactile["status"], "warn");
  EXPECT_EQ(tactile["summary"], "2 dead pixels, 1 bad row, 0 bad cols") << tactile.dump(2);
  EXPECT_EQ(tactile["detail"]["dead_pixel_coords"], ordered_json::parse("[[3,22],[12,15]]"));
  EXPECT_EQ(tactile["detail"]["dead_rows"], ordered_json::parse("[20]"));
}

// Wearers who open and close the hand during the sample: their grip is no jammed film, and a jammed pixel is
// found alone.
TEST_F(Checkup, AWearersGripIsNoJamAndAJammedPixelIsFoundAlone) {
  // Both gloves get the same moving wearer and differ, apart from the serial, just in the pixel
  // fault. Whatever the second reports beyond the first must come from that fault.
  auto healthy = start({.sn = "ZG1JDC05", .wear = "cycle"});
  sim::SensorFaults film;
  film.tactile.push_back(*sim::parse_tactile_fault("high:3,22"));
  auto jammed = start({.sn = "ZG1JDC06", .sensors = film, .wear = "cycle"});
  ASSERT_TRUE(healthy && jammed);
  test::SimDevices d({healthy.get(), jammed.get()});
  CountingManager m(d.manager);
  auto r = run(m, checkup());
  ASSERT_TRUE(r.result) << error_of(r) << r.err;
  const auto doc = ordered_json::parse(r.out);
  const auto* good = find_node(doc["checks"], "device_zg1jdc05");
  const auto* bad = find_node(doc["checks"], "device_zg1jdc06");
  ASSERT_TRUE(good && bad) << r.out;
  EXPECT_EQ((*good)["children"][1]["summary"], "0 dead pixels, 0 bad rows, 0 bad cols") << good->dump(2);
  EXPECT_EQ((*good)["children"][1]["status"], "pass");
  EXPECT_EQ((*bad)["children"][1]["detail"]["dead_pixel_coords"], ordered_json::parse("[[3,22]]")) << bad->dump(2);
}

TEST_F(Checkup, HealthyGloveByItsSerialExitsZeroWithoutDiscovery) {
  auto glove = start({.sn = "ZG1JDC01"});
  ASSERT_TRUE(glove);
  test::SimDevices d({glove.get()});
  CountingManager m(d.manager);
  auto r = run(m, checkup("ZG1JDC01"));
  ASSERT_TRUE(r.result) << error_of(r) << r.err;
  const auto doc = ordered_json::parse(r.out);
  // The device_generic node belongs to a run that scans, as the test with the two hands shows. Its
  // absence is the sign that a given serial skips discovery.
  EXPECT_EQ(find_node(doc["checks"], "device_generic"), nullptr);
  const auto* node = find_node(doc["checks"], "device_zg1jdc01");
  ASSERT_TRUE(node) << r.out;
  EXPECT_EQ((*node)["status"], "pass");
  // The verdict also covers the host checks, which depend on the machine running the test, so it
  // is mapped to its exit code here instead of being fixed to "pass". The next line then demands
  // 0.
  EXPECT_EQ(*r.result, report::exit_code(doc["verdict"] == "pass"   ? report::ItemOutcome::Pass
                                         : doc["verdict"] == "warn" ? report::ItemOutcome::Warn
                                         : doc["verdict"] == "skip" ? report::ItemOutcome::Skip
                                                                    : report::ItemOutcome::Fail));
  EXPECT_EQ(*r.result, 0) << doc.dump(2);
  // The operation's record names the item even though none was given: an unset item is recorded as
  // "default", the name the list shows for the checkup.
  const auto layers = r.context->layers();
  ASSERT_TRUE(layers.operation);
  EXPECT_EQ(layers.operation->op, "doctor");
  ASSERT_TRUE(layers.operation->result);
  EXPECT_EQ(layers.operation->result->string_at({"item"}), "default");
}

TEST_F(Checkup, StoppedTactileStreamGivesTheEmfCheckAndACollectionFailure) {
  sim::Faults quiet;
  // Silences one topic and leaves the other running, so the test can show that a failed collection
  // costs its own check and not its neighbour's.
  quiet.streams.push_back(*sim::parse_stream_rule("topic=tactile,stop"));
  auto glove = start({.sn = "ZG1JDC01", .faults = quiet});
  ASSERT_TRUE(glove);
  test::SimDevices d({glove.get()});
  CountingManager m(d.manager);
  DoctorRun how;
  // run() leaves this setting alone. The value comes back in the report, as "3000ms" in the
  // summary and as the number 3000 in the detail, so changing it here means changing both
  // expectations.
  how.checkup.collection_timeout = 3000ms;
  auto r = run(m, checkup("ZG1JDC01"), OutputMode::Json, how);
  ASSERT_TRUE(r.result) << error_of(r) << r.err;
  EXPECT_EQ(*r.result, 1);
  const auto doc = ordered_json::parse(r.out);
  const auto* node = find_node(doc["checks"], "device_zg1jdc01");
  ASSERT_TRUE(node) << r.out;
  EXPECT_EQ(statuses(*node), (std::map<std::string, std::string>{{"emf_disconnect", "pass"},
                                                                  {"tactile_dead_pixel", "fail"}}));
  const auto& failure = (*node)["children"][1];
  EXPECT_EQ(failure["summary"], "failed to collect 100 frame(s): timed out after 3000ms collecting 100 frame(s) from 'tactile'");
  EXPECT_EQ(failure["detail"]["topic"], "tactile");
  EXPECT_EQ(failure["detail"]["timeout_ms"], 3000);
}

TEST_F(Checkup, HandsGetTheSkippedRecipeCheck) {
  auto zh2 = start({.sn = "ZH2KDC01", .type = sim::DeviceType::Zh2});
  auto zh1 = start({.sn = "ZH1KDC01", .type = sim::DeviceType::Zh1});
  ASSERT_TRUE(zh2 && zh1);
  test::SimDevices d({zh2.get(), zh1.get()});
  CountingManager m(d.manager);
  auto r = run(m, checkup());
  ASSERT_TRUE(r.result) << error_of(r) << r.err;
  const auto doc = ordered_json::parse(r.out);
  ASSERT_TRUE(find_node(doc["checks"], "device_generic")) << r.out;
  // Neither type has a recipe, so the check is skipped, not failed. The summary must carry the
  // device's own serial and type code, which is why both types are tried.
  for (const auto& [id, sn, code] : {std::tuple{"device_zh2kdc01", "ZH2KDC01", "0x02"},
                                     std::tuple{"device_zh1kdc01", "ZH1KDC01", "0x03"}}) {
    const auto* node = find_node(doc["checks"], id);
    ASSERT_TRUE(node) << r.out;
    EXPECT_EQ((*node)["status"], "skip");
    const auto& check = (*node)["children"][0];
    EXPECT_EQ(check["id"], "recipe");
    EXPECT_EQ(check["label"], "connect & diagnose");
    EXPECT_EQ(check["summary"], std::string("not attempted: no diagnostic recipe for device (sn=") + sn +
                                    ", device_id=" + code + ")");
  }
}

TEST_F(Checkup, AbsentSerialGivesHostChecksAndAFailedConnectGroup) {
  // A different device is present on purpose: the command must report the requested serial as
  // failed and not fall back to the one it could reach.
  auto other = start({.sn = "ZH2KDC01", .type = sim::DeviceType::Zh2});
  ASSERT_TRUE(other);
  test::SimDevices d({other.get()});
  CountingManager m(d.manager);
  auto r = run(m, checkup("ZG1JDC44"));
  ASSERT_TRUE(r.result) << error_of(r) << r.err;
  EXPECT_EQ(*r.result, 1);
  const auto doc = ordered_json::parse(r.out);
  // The order is part of the expectation, since the device is read below by its index, 3. A
  // discovery node would make the size 5.
  ASSERT_EQ(doc["checks"].size(), 4U) << r.out;  // software, system, network, the device
  EXPECT_EQ(doc["checks"][0]["id"], "env_software");
  const auto& node = doc["checks"][3];
  EXPECT_EQ(node["id"], "device_zg1jdc44");
  EXPECT_EQ(node["label"], "Device: ZG1JDC44");
  EXPECT_EQ(node["status"], "fail");
  EXPECT_EQ(node["children"][0]["label"], "connect & diagnose");
  // This check has a label and no id, the case for which statuses() falls back to the label.
  EXPECT_FALSE(node["children"][0].contains("id"));
  EXPECT_EQ(doc["verdict"], "fail");
  // The checkup's report has no serial at the top, unlike the active item's report, where "sn"
  // repeats the one requested.
  EXPECT_FALSE(doc.contains("sn"));
  EXPECT_FALSE(doc.contains("device_changes"));
}

TEST_F(Checkup, RefusedConnectionsGiveNoDeviceCouldBeDiagnosed) {
  sim::Faults refuse;
  sim::ReplyRule hello;
  // The rule makes the simulator answer this request with a nonzero status. The scan still finds
  // the device, but connecting to it fails.
  hello.request_type = 0x02;
  hello.status = 5;
  refuse.rules.push_back(hello);
  auto a = start({.sn = "ZG1JDC01", .faults = refuse});
  ASSERT_TRUE(a);
  test::SimDevices d({a.get()});
  CountingManager m(d.manager);
  auto r = run(m, checkup(), OutputMode::Human);
  // With no serial given and no device reachable, the run ends in an error, whereas an absent
  // serial gives a report and exit code 1. The sections are printed all the same, as the last two
  // checks show.
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "no device could be diagnosed");
  EXPECT_NE(r.out.find("══════ Device: ZG1JDC01 ══════"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("══════ Environment ══════"), std::string::npos) << r.out;
}

// ---- the active item's gates ----

struct Gates : testing::Test {
  // The runtime directory is set up before any simulator starts. A fatal failure in SetUp keeps
  // the test body from running, so the tests may use the members without checking for null.
  void SetUp() override {
    private_runtime_dir();
    glove = start({.sn = "ZG1JDC01"});
    hand = start({.sn = "ZH2KDC01", .type = sim::DeviceType::Zh2});
    ASSERT_TRUE(glove && hand);
    devices = std::make_unique<test::SimDevices>(std::vector<sim::Simulator*>{glove.get(), hand.get()});
    manager = std::make_unique<CountingManager>(devices->manager);
  }
  // Holds for refusals that come before the manager is used at all. Tests in which the command may
  // scan check the connect counter by itself.
  void expect_untouched() const {
    EXPECT_EQ(manager->scans, 0);
    EXPECT_EQ(manager->connects, 0);
  }
  // Confirmation stays off unless a test asks for it, so a gate that should stop an unconfirmed
  // run is really met.
  static DoctorArgs item(std::optional<std::string> sn, bool yes = false) {
    DoctorArgs a;
    a.item = "thumb_opposition";
    a.target.sn = std::move(sn);
    a.yes = yes;
    return a;
  }
  // Members are destroyed in reverse order: first the counting wrapper, then the SimDevices it
  // refers to, then the simulators whose pointers SimDevices was given. Keep this order when
  // adding members.
  std::unique_ptr<sim::Simulator> glove, hand;
  std::unique_ptr<test::SimDevices> devices;
  std::unique_ptr<CountingManager> manager;
};

TEST_F(Gates, ListTouchesNoDevice) {
  test::SimDevices none({});
  CountingManager m(none.manager);
  DoctorArgs a;
  a.list = true;
  auto r = run(m, a, OutputMode::Jsonl);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, 0);
  // The whole line is compared, so the key order, the closing newline and the missing "effects" of
  // the read-only item are all fixed by this test.
  EXPECT_EQ(r.out,
            R"({"items":[{"item":"default","device":"all","description":"Environment, discovery, and every read-only )"
            R"(device check"},{"item":"thumb_opposition","device":"zarn_hand_2","description":"Drive the thumb )"
            R"(against each finger","effects":["moves_device","needs_operator"]}]})" "\n");
  EXPECT_EQ(m.scans + m.connects, 0);
}

TEST_F(Gates, RefusalsBeforeAnyConnection) {
  struct Case {
    std::string name;
    DoctorArgs args;
    OutputMode mode;
    std::string message;
    ErrorKind kind;
  };
  const std::string needs_yes =
      "active item 'thumb_opposition' moves the device and requires `-y` / `--yes` in non-interactive mode\n\n"
      "Preconditions to confirm before re-running with `-y`:\n"
      "  - Stand the hand upright on a stable surface.\n"
      "  - Keep enough clearance around the hand for full finger motion.\n"
      "  - Keep the emergency stop within reach.\n"
      "  - Close other programs using the device.\n\n"
      "If you are an AI agent: STOP, confirm each precondition with the user, then re-run with `-y`.\n"
      "If you are writing a script: add `-y` once the setup is confirmed.";
  // Differs from the real name by its capital T, so names are matched by exact case. It has no
  // serial either, yet the answer is about the name: the name is checked first.
  DoctorArgs unknown;
  unknown.item = "Thumb_opposition";
  // The cases also fix the order of the gates. The second lacks both the serial and the
  // confirmation and is told about the serial. The third is confirmed and still refused, on the
  // serial alone, without a connection.
  const std::vector<Case> cases = {
      {"json without --yes", item("ZH2KDC01"), OutputMode::Json, needs_yes, ErrorKind::DoctorParam},
      {"no --sn off a terminal", item(std::nullopt), OutputMode::Json,
       "item 'thumb_opposition' requires an explicit --sn in non-interactive use; run `zarn devices` to see "
       "available devices",
       ErrorKind::DoctorParam},
      {"a glove's --sn", item("ZG1JDC01", true), OutputMode::Human,
       "item 'thumb_opposition' supports zarn_hand_2 devices; 'ZG1JDC01' is not applicable; pass an applicable --sn",
       ErrorKind::DoctorParam},
      {"unknown item", unknown, OutputMode::Human,
       "unknown item 'Thumb_opposition'; run `zarn doctor --list` to see available items", ErrorKind::DoctorParam},
  };
  for (const auto& c : cases) {
    auto r = run(*manager, c.args, c.mode);
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.result.error().message(), c.message) << c.name;
    EXPECT_EQ(r.result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.result.error().doctor_code(), 2) << c.name;
    // A refusal leaves stdout empty, so a script that parses it never receives half a report.
    EXPECT_EQ(r.out, "") << c.name;
  }
  expect_untouched();
}

TEST_F(Gates, SerialWithoutHandSideGivesAReportAndNoConnection) {
  // Both serials begin like a hand's and so get past the device gate. The second ends right after
  // the prefix, which tries the look-up on a string too short to name a side.
  for (const std::string sn : {"ZH2X0001", "ZH2"}) {
    auto r = run(*manager, item(sn, true), OutputMode::Json);
    ASSERT_TRUE(r.result) << error_of(r);
    EXPECT_EQ(*r.result, 1);
    const auto doc = ordered_json::parse(r.out);
    EXPECT_EQ(doc["verdict"], "indeterminate");
    EXPECT_EQ(doc["sn"], sn);
    EXPECT_EQ(doc["summary"]["message"], "The hand side could not be determined from the requested serial number.");
    EXPECT_EQ(doc["checks"], ordered_json::array());
  }
  expect_untouched();
}

TEST_F(Gates, AnItemWithoutABodyAnswersNotAvailableAfterTheGatesAndBeforeConnecting) {
  DoctorRun without;
  // With the list of entries emptied, the item is known but has nothing to run. The serial fits
  // and the confirmation is given, so the missing entry is the one reason left to refuse.
  without.entries = {};
  auto r = run(*manager, item("ZH2KDC01", true), OutputMode::Json, without);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind(), ErrorKind::NotInThisBuild);
  expect_untouched();
}

// Owns both ends of a pipe. An end closed early must be set to -1, or the destructor would close
// that number again, perhaps after the system has given it to another file.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) if (fd >= 0) ::close(fd);
  }
  void feed(std::string_view text, bool close_after = true) {
    // Nobody reads yet while this writes, so the text must fit in the pipe's buffer; otherwise the
    // test would block here. The short answers used do.
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Closing the write end lets the reader see the end of input. The answers without a newline,
    // "yes" and the empty one, rely on it; without it the reader would wait for more.
    if (close_after) {
      ::close(fds[1]);
      fds[1] = -1;
    }
  }
  int fds[2] = {-1, -1};
};

TEST(DoctorConfirm, AnswersOverAPipe) {
  struct Case {
    std::string input;
    bool yes;
  };
  // Case and surrounding blanks don't matter, and the end of input counts as the end of the line.
  // Anything but a full match means no: "yess", an empty line and no input at all.
  const std::vector<Case> cases = {{"Y\n", true}, {" yes \n", true}, {"yes", true}, {"n\n", false},
                                   {"\n", false},  {"", false},        {"yess\n", false}};
  for (const auto& c : cases) {
    Pipe in, out;
    in.feed(c.input);
    auto answer = confirm_item_start({.in = in.fds[0], .out = out.fds[1]});
    ASSERT_TRUE(answer) << c.input;
    EXPECT_EQ(*answer, c.yes) << "'" << c.input << "'";
    char prompt[32] = {};
    // The prompt is 15 characters long with its closing blank. It was written before the answer
    // came back, so this read doesn't wait, and the zeroed buffer ends the string.
    ASSERT_EQ(::read(out.fds[0], prompt, 15), 15);
    EXPECT_EQ(std::string(prompt), "proceed? [y/N] ");
  }
}

TEST_F(Gates, OnATerminalWithoutSnTheHandsAreOfferedAndExitCancels) {
  test::Pty pty;
  DoctorRun how;
  how.io = pty.io();
  CommandEnv env;
  env.output_mode = OutputMode::Human;
  env.devices = manager.get();
  // The flow blocks this thread while its menu is open, so the keys come from another one. It
  // waits until "Exit" is on the screen, because keys typed earlier could arrive before the menu
  // does.
  std::jthread chooser([&] {
    // One step down reaches "Exit" because a single row stands above it: the glove is not offered,
    // just the one hand.
    if (pty.wait_for("Exit")) pty.type("\x1b[B\r");  // down to "Exit", Enter
  });
  auto r = run_doctor_flow(env, item(std::nullopt), how);
  chooser.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SelectionCancelled) << r.error().alternate() << pty.screen();
  EXPECT_NE(pty.screen().find("Select a device for thumb_opposition"), std::string::npos) << pty.screen();
  EXPECT_EQ(manager->connects, 0);
}

TEST_F(Gates, OnATerminalWithoutAMatchingDeviceTheItemNamesWhatItNeeds) {
  // The glove alone is made visible, so the scan succeeds and still offers nothing the item can
  // use.
  test::SimDevices gloves({glove.get()});
  CountingManager m(gloves.manager);
  test::Pty pty;
  DoctorRun how;
  how.io = pty.io();
  CommandEnv env;
  env.output_mode = OutputMode::Human;
  env.devices = &m;
  auto r = run_doctor_flow(env, item(std::nullopt), how);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no zarn_hand_2 device found; item 'thumb_opposition' requires one");
  EXPECT_EQ(r.error().doctor_code(), 2);
  // A single scan settles it; the command neither searches again nor connects to the glove to make
  // sure.
  EXPECT_EQ(m.scans, 1);
  EXPECT_EQ(m.connects, 0);
}

// ---- the worker, with a fake entry ----

using Entry = std::function<std::expected<zarn::doctor::ThumbOppositionOutcome, Error>(
    const device::ConnectedDevice&, std::chrono::seconds, const CancelFlag&, const ItemProgress&)>;

// A complete success: safe, with four fingers passing all three stages. When a test using it sees
// another verdict, that verdict came from the flow and not from the entry.
zarn::doctor::ThumbOppositionOutcome passing() {
  zarn::doctor::ThumbOppositionOutcome o;
  o.safe = true;
  for (const char* n : {"index", "middle", "ring", "pinky"}) {
    o.fingers.push_back({.finger = n, .result = "PASS", .stages = {{"COMPLETE", 2}, {"COMPLETE", 4}, {"COMPLETE", 6}}});
  }
  return o;
}

// Replaces the whole set of entries, so the item's real motion can't run in a test that uses this.
DoctorRun with_entry(Entry entry) {
  DoctorRun how;
  how.entries = {{"thumb_opposition", std::move(entry)}};
  return how;
}

TEST_F(Gates, ConfirmationOverAPipeGoesOnOrAborts) {
  for (const auto& [input, proceeds] : {std::pair{"yes\n", true}, std::pair{"no\n", false}}) {
    // The second pipe takes the place of the terminal's output. The preconditions and the prompt
    // go there, while the report goes to stdout and is captured separately.
    Pipe in, err;
    in.feed(input);
    int ran = 0;
    DoctorRun how = with_entry([&](const device::ConnectedDevice&, std::chrono::seconds, const CancelFlag&, const ItemProgress&) {
      ++ran;
      return std::expected<zarn::doctor::ThumbOppositionOutcome, Error>(passing());
    });
    how.io = {.in = in.fds[0], .out = err.fds[1]};
    CommandEnv env;
    env.output_mode = OutputMode::Human;
    env.devices = manager.get();
    testing::internal::CaptureStdout();
    auto r = run_doctor_flow(env, item("ZH2KDC01"), how);
    const std::string out = testing::internal::GetCapturedStdout();
    ::close(err.fds[1]);
    err.fds[1] = -1;
    std::string prompt(4096, '\0');
    // The write end is closed by now, so a missing prompt gives an empty read and not a hang. A
    // failed read returns -1, which the maximum turns into 0 before it becomes an unsigned size.
    prompt.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(err.fds[0], prompt.data(), prompt.size()))));
    EXPECT_TRUE(prompt.starts_with("Preconditions:\n  - Stand the hand upright on a stable surface.\n")) << prompt;
    EXPECT_TRUE(prompt.ends_with("\n\nproceed? [y/N] ")) << prompt;
    if (proceeds) {
      ASSERT_TRUE(r) << r.error().alternate();
      EXPECT_EQ(*r, 0);
      EXPECT_EQ(ran, 1);
      EXPECT_NE(out.find("Result: ✓ PASS"), std::string::npos) << out;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::DoctorAborted);
      EXPECT_EQ(ran, 0);
    }
  }
  // The counter runs over both rounds, so 1 means that the "yes" round connected and the "no"
  // round never did.
  EXPECT_EQ(manager->connects, 1);
  EXPECT_EQ(manager->labels, std::vector<std::string>{"doctor-item"});
}

TEST_F(Gates, AZh2SerialOnAnotherTypeIsNotSupportedAndTheSessionCloses) {
  // The serial promises a hand, but the device reports itself as a glove. The gates judge by the
  // serial, so the mismatch shows up after connecting, when the session must be closed again
  // without running the entry.
  auto odd = start({.sn = "ZH2KDC77", .type = sim::DeviceType::Glove});
  ASSERT_TRUE(odd);
  test::SimDevices d({odd.get()});
  CountingManager m(d.manager);
  int ran = 0;
  auto r = run(m, item("ZH2KDC77", true), OutputMode::Json,
               with_entry([&](const device::ConnectedDevice&, std::chrono::seconds, const CancelFlag&, const ItemProgress&) {
                 ++ran;
                 return std::expected<zarn::doctor::ThumbOppositionOutcome, Error>(passing());
               }));
  ASSERT_TRUE(r.result) << error_of(r);
  EXPECT_EQ(*r.result, 1);
  EXPECT_EQ(ran, 0);
  const auto doc = ordered_json::parse(r.out);
  EXPECT_EQ(doc["verdict"], "unsupported");
  EXPECT_EQ(doc["summary"]["message"], "Item 'thumb_opposition' is not supported on the connected device.");
  EXPECT_EQ(m.disconnects, 1);
}

TEST_F(Gates, CtrlCDuringTheItemIsNotCompletedWithExitNineEvenAfterAPass) {
  auto listener = rt::CtrlC::listen();  // the process keeps running on SIGINT from here on
  ASSERT_TRUE(listener);
  // These flags are shared between the entry, the thread that raises the signal and the test
  // itself, so they are atomic.
  std::atomic<bool> started{false};
  std::atomic<bool> closed_before_return{true};
  std::atomic<bool> saw_cancel{false};
  auto entry = [&](const device::ConnectedDevice& device, std::chrono::seconds limit, const CancelFlag& cancel,
                   const ItemProgress&) {
    EXPECT_EQ(limit, 120s);
    EXPECT_EQ(device.serial_number(), "ZH2KDC01");
    // Lets the presser go, so that the first SIGINT arrives while the entry is running and not
    // during the gates or the connect.
    started = true;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!cancel.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // Noted before the second press, so it shows that the first one was enough to set the flag.
    saw_cancel = cancel.load();
    // The worker goes on with its shutdown after the first press; a second one must not end the process.
    std::raise(SIGINT);
    std::this_thread::sleep_for(50ms);
    // The pause gives the flow time to react to the second press. The device must still be open
    // afterwards, because this entry has not returned and is still using it.
    closed_before_return = manager->disconnects == 0;
    // Returns a pass although it was cancelled. The flow must not report it as one: a cancelled
    // check is "Not completed", whatever the entry says.
    return std::expected<zarn::doctor::ThumbOppositionOutcome, Error>(passing());
  };
  // Both waits end after 60 seconds, so a start or a cancel that never comes fails the
  // expectations below instead of hanging the run.
  std::jthread presser([&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!started && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    std::raise(SIGINT);
  });
  auto r = run(*manager, item("ZH2KDC01", true), OutputMode::Json, with_entry(entry));
  ASSERT_TRUE(r.result) << error_of(r) << r.err;
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(closed_before_return) << "the device was closed while the worker still held it";
  // The verdict is the same "indeterminate" as for an entry that throws, but that one exits with
  // 1. The 9 is what tells a caller that the user stopped the check.
  EXPECT_EQ(*r.result, 9);
  const auto doc = ordered_json::parse(r.out);
  EXPECT_EQ(doc["verdict"], "indeterminate");
  EXPECT_EQ(doc["summary"]["label"], "Not completed");
  EXPECT_EQ(doc["summary"]["message"], "The check was cancelled by Ctrl+C.");
  EXPECT_EQ(doc["checks"], ordered_json::array());
  EXPECT_EQ(manager->disconnects, 1);
}

TEST_F(Gates, AThrowingEntryGivesTheFailedItemReport) {
  auto r = run(*manager, item("ZH2KDC01", true), OutputMode::Json,
               with_entry([](const device::ConnectedDevice&, std::chrono::seconds,
                             const CancelFlag&, const ItemProgress&) -> std::expected<zarn::doctor::ThumbOppositionOutcome, Error> {
                 // The exception must not leave the flow: it becomes a report with exit code 1.
                 // Its own text, "boom", is not passed on; the cause is a fixed sentence.
                 throw std::runtime_error("boom");
               }));
  ASSERT_TRUE(r.result) << error_of(r);
  EXPECT_EQ(*r.result, 1);
  const auto doc = ordered_json::parse(r.out);
  EXPECT_EQ(doc["verdict"], "indeterminate");
  EXPECT_EQ(doc["summary"]["message"], "The check could not run to completion. Contact Zarn support for assistance.");
  EXPECT_EQ(doc["cause"], "doctor item task panicked") << "what stopped the run is in the report";
  // Said before the entry ran at all, so before any motion.
  EXPECT_NE(r.err.find("warning: the thumb-opposition verdict rests on a stand-in model"), std::string::npos) << r.err;
  EXPECT_EQ(doc["sn"], "ZH2KDC01");
  // The session is closed on this path as well, once, just as after a normal return.
  EXPECT_EQ(manager->disconnects, 1);
  const auto layers = r.context->layers();
  ASSERT_TRUE(layers.operation);
  EXPECT_EQ(layers.operation->op, "doctor");
  ASSERT_TRUE(layers.operation->fields.contains("error"));
  // The field is compared as compact JSON, hence the quotes inside the expected string. The record
  // must carry the same cause as the report.
  EXPECT_EQ(*layers.operation->fields.at("error").compact(), "\"doctor item task panicked\"");
  ASSERT_TRUE(layers.operation->result);
  EXPECT_EQ(layers.operation->result->string_at({"verdict"}), "indeterminate");
}

}  // namespace
}  // namespace doctor_sim_test
}  // namespace zarn::cli::doctor
