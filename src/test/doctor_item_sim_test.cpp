// `zarn doctor thumb_opposition --sn <ZH2> -y` run in process against a simulated ZH2 of each side, through the
// command's gates, its worker and its report: the healthy pass, a take-over, stalls, stale feedback, a blocking
// error, Ctrl+C before and during motion, and the unsafe ends. Every case checks that no command left the
// joint-limit table and, unless the hand refuses every stop, that it ends disabled.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <zarn/nlohmann_json.hpp>

#include "commands/doctor/doctor.hpp"
#include "commands/doctor/thumb_opposition.hpp"
#include "test/runtime_dir.hpp"
#include "test/sim_devices.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/sim/hand_control.hpp"

namespace zarn::cli::doctor::item_test {
namespace doctor_item_sim_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

void private_runtime_dir() { ASSERT_FALSE(test::private_runtime_dir_path().empty()); }

struct Case {
  std::string sn = "ZH2KTO01";
  std::vector<std::pair<std::string, std::string>> switches = {};
  std::chrono::seconds stall_limit{10};
  // Runs beside the command once the item's entry started.
  std::function<void(sim::HandControl&)> beside = {};
};

struct Result {
  CommandResult code;
  ordered_json doc;
  std::string out, err;
  std::shared_ptr<sim::HandControl> hand;
};

Result run_case(const Case& c) {
  private_runtime_dir();
  static auto listener = rt::CtrlC::listen();  // the process keeps running on SIGINT from here on
  EXPECT_TRUE(listener);
  Result res;
  sim::SimOptions o;
  o.identity.sn = c.sn;
  o.identity.type = sim::DeviceType::Zh2;
  o.identity.hand = c.sn[3] == 'J' ? sim::Handedness::Left : sim::Handedness::Right;
  o.discovery_port = 0;
  auto sim = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(sim) << (sim ? "" : sim.error().message());
  if (!sim) return res;
  res.hand = sim::fitted_hand_control((*sim)->model());
  for (const auto& [name, value] : c.switches) EXPECT_EQ(res.hand->apply(name, value), "ok") << name;
  test::SimDevices devices({sim->get()});

  zarn::doctor::ThumbOppositionContext waits;
  waits.stall_limit = c.stall_limit;
  std::atomic<bool> started = false;
  DoctorRun how;
  how.io.in = -1;
  how.entries = {{"thumb_opposition", [&, entry = thumb_opposition_entry(waits)](
                                          const device::ConnectedDevice& d, std::chrono::seconds limit,
                                          const CancelFlag& cancel, const ItemProgress& progress) {
                    started = true;
                    return entry(d, limit, cancel, progress);
                  }}};
  std::jthread beside([&] {
    if (!c.beside) return;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!started && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    c.beside(*res.hand);
  });
  DoctorArgs args;
  args.item = "thumb_opposition";
  args.target.sn = c.sn;
  args.yes = true;
  CommandEnv env;
  env.output_mode = OutputMode::Json;
  env.devices = &devices.manager;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  res.code = run_doctor_flow(env, args, how);
  res.out = testing::internal::GetCapturedStdout();
  res.err = testing::internal::GetCapturedStderr();
  beside.join();
  if (!res.out.empty()) res.doc = ordered_json::parse(res.out, nullptr, false);
  EXPECT_EQ(res.hand->out_of_limit_commands(), 0u) << "every command inside the joint-limit table";
  return res;
}

std::string code_of(const Result& r) {
  return r.code ? "exit " + std::to_string(*r.code) : r.code.error().alternate();
}

// The labels of every stage node of the report, "index 2 N COMPLETE" and so on.
std::vector<std::string> stage_labels(const ordered_json& doc) {
  std::vector<std::string> out;
  for (const auto& finger : doc["checks"]) {
    for (const auto& stage : finger.value("children", ordered_json::array())) out.push_back(stage["status"]);
  }
  return out;
}

// Once the item's control loop runs: the hand was enabled by it and the index finger is under way.
void in_the_loop(sim::HandControl& hand) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!hand.enabled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(1500ms);
}

// The report's shape: keys and types, the texts of a healthy pass, with the serial number as given.
std::string shape_of(const ordered_json& v) {
  if (v.is_object()) {
    std::string out = "{";
    for (const auto& [k, x] : v.items()) out += k + ":" + shape_of(x) + ",";
    return out + "}";
  }
  if (v.is_array()) return v.empty() ? "[]" : "[" + shape_of(v.front()) + "x" + std::to_string(v.size()) + "]";
  if (v.is_string()) return "\"" + v.get<std::string>() + "\"";
  return v.type_name();
}

class ThumbOppositionHealthy : public ::testing::TestWithParam<std::string> {};

TEST_P(ThumbOppositionHealthy, PassesEveryStageAndPutsEveryParameterBack) {
  const Result r = run_case({.sn = GetParam()});
  ASSERT_TRUE(r.code) << code_of(r) << r.err;
  EXPECT_EQ(*r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.doc["verdict"], "pass") << r.out;
  EXPECT_EQ(stage_labels(r.doc).size(), 12u) << r.out;
  for (const auto& s : stage_labels(r.doc)) EXPECT_EQ(s, "pass") << r.out;
  EXPECT_FALSE(r.doc.contains("device_changes"));
  EXPECT_FALSE(r.hand->enabled());
  EXPECT_EQ(r.hand->trigger_log(), (std::vector<std::string>{"clear_fault", "motor_enable", "motor_disable"}));
  EXPECT_EQ(r.err.find("warning: thumb opposition"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("warning: the thumb-opposition verdict rests on a stand-in model"), std::string::npos) << r.err;

  // The golden of the report's shape (a left hand's has the same with its own serial number).
  ordered_json doc = r.doc;
  doc["sn"] = "<SN>";
  const std::string golden_path = std::string(ZARN_CLI_GOLDEN_DIR) + "/doctor_thumb_opposition_pass.txt";
  const std::string shape = shape_of(doc) + "\n";
  if (std::getenv("ZARN_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path) << shape;
  std::ifstream in(golden_path);
  const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(shape, golden) << r.out;
}

INSTANTIATE_TEST_SUITE_P(BothSides, ThumbOppositionHealthy, ::testing::Values("ZH2JTO01", "ZH2KTO02"));

TEST(ThumbOppositionItem, AnEnabledHandIsTakenOverOnceThenPasses) {
  const Result r = run_case({.sn = "ZH2KTO03", .switches = {{"enabled-at-start", ""}}});
  ASSERT_TRUE(r.code) << code_of(r) << r.err;
  EXPECT_EQ(*r.code, 0) << r.out;
  EXPECT_EQ(r.doc["verdict"], "pass");
  EXPECT_EQ(r.hand->trigger_log(),
            (std::vector<std::string>{"motor_disable", "clear_fault", "motor_enable", "motor_disable"}));
  EXPECT_FALSE(r.hand->enabled());
}

struct EndCase {
  const char* name;
  Case run;
  int code;
  std::string verdict;
  std::string in_message;  // a text the report's cause or message holds
  std::vector<std::string> changes = {};  // the reasons of the device changes, in order
  std::string in_warnings = {};           // a text of one of the report's warnings
  bool left_enabled = false;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ThumbOppositionEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ThumbOppositionEnds, ReportAndExitCode) {
  const EndCase& c = GetParam();
  const Result r = run_case(c.run);
  ASSERT_TRUE(r.code) << code_of(r) << r.err;
  EXPECT_EQ(*r.code, c.code) << r.out;
  EXPECT_EQ(r.doc["verdict"], c.verdict) << r.out;
  // What the report says comes in the JSON itself, not only on stderr.
  const std::string said = r.doc.value("cause", "") + "\n" + r.doc["summary"].value("message", "");
  EXPECT_NE(said.find(c.in_message), std::string::npos) << r.out << r.err;
  std::vector<std::string> reasons;
  for (const auto& change : r.doc.value("device_changes", ordered_json::object()).value("unrestored", ordered_json::array())) {
    reasons.push_back(change["reason"]);
  }
  EXPECT_EQ(reasons, c.changes) << r.out;
  if (!c.changes.empty()) {
    EXPECT_NE(r.out.find("Write the original values back with `zarn set <param> <value> --sn " + c.run.sn), std::string::npos)
        << r.out;
  }
  if (!c.in_warnings.empty()) {
    std::string warnings;
    for (const auto& w : r.doc.value("warnings", ordered_json::array())) warnings += w.get<std::string>() + "\n";
    EXPECT_NE(warnings.find(c.in_warnings), std::string::npos) << r.out;
  }
  EXPECT_EQ(r.doc["warnings"][0], std::string(kStandInModelWarning)) << r.out;
  EXPECT_EQ(r.hand->enabled(), c.left_enabled);
}

const std::vector<std::string> kUnconfirmed(3, "safe state unconfirmed");
void cancel_in_the_loop(sim::HandControl& hand) {
  in_the_loop(hand);
  std::raise(SIGINT);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThumbOppositionEnds,
    ::testing::Values(
        EndCase{"every_finger_stalled",
                {.sn = "ZH2KTO10", .switches = {{"stall", "index,middle,ring,pinky"}}, .stall_limit = 1s},
                1,
                "indeterminate",
                "the index, middle, ring and pinky fingers did not reach the thumb within 1 seconds"},
        EndCase{"thumb_stalled", {.sn = "ZH2JTO11", .switches = {{"stall", "thumb"}}, .stall_limit = 1s}, 1,
                "indeterminate",
                "did not reach the thumb within 1 seconds"},
        EndCase{"stream_paused",
                {.sn = "ZH2KTO12", .beside = [](sim::HandControl& h) {
                   in_the_loop(h);
                   h.apply("pause-stream", "400");
                 }},
                1, "indeterminate", "joint_states feedback is stale"},
        EndCase{"blocking_error",
                {.sn = "ZH2KTO13", .beside = [](sim::HandControl& h) {
                   in_the_loop(h);
                   h.set_joint_error_code(7, 0x1000);
                 }},
                1, "indeterminate", "blocking firmware error on F1S2: 0x1000"},
        EndCase{"cancelled_before_motion",
                {.sn = "ZH2KTO14", .switches = {{"pause-stream", "2000"}}, .beside = [](sim::HandControl&) {
                   std::this_thread::sleep_for(300ms);
                   std::raise(SIGINT);
                 }},
                9, "indeterminate", "operation cancelled before motion started"},
        // Taken over, then enabled again by the other program while the item configures: the proof refuses it;
        // the hand control never enabled it and leaves it to its owner.
        EndCase{"re_enabled_after_takeover",
                {.sn = "ZH2KTO19", .switches = {{"enabled-at-start", ""}, {"reenable-after", "100"}}},
                1,
                "indeterminate",
                "refusing to proceed before ",
                {},
                {},
                true},
        EndCase{"cancelled_in_the_loop", {.sn = "ZH2KTO15", .beside = cancel_in_the_loop}, 9, "indeterminate",
                "operation cancelled by Ctrl+C"},
        // Every finger passed, but a parameter did not read back as written: no clean pass, and no exit 0.
        EndCase{"readback_mismatch",
                {.sn = "ZH2KTO21", .switches = {{"readback-offset", "effort_limit:0.0002"}}},
                1,
                "warn",
                "The device configuration was not fully restored: effort_limit.",
                {"readback mismatch"}},
        EndCase{"disable_refused",
                {.sn = "ZH2KTO16", .switches = {{"refuse-disable", "2"}}, .beside = cancel_in_the_loop},
                9,
                "indeterminate",
                "normal disable failed; emergency stop succeeded: ",
                kUnconfirmed},
        EndCase{"disable_and_stop_refused",
                {.sn = "ZH2KTO17", .switches = {{"refuse-disable", "2"}, {"refuse-estop", ""}},
                 .beside = cancel_in_the_loop},
                9,
                "indeterminate",
                "disable failed (",
                kUnconfirmed,
                "device teardown could not be verified"},
        EndCase{"disable_acknowledged_but_enabled",
                {.sn = "ZH2KTO18", .switches = {{"ack-disable-stay-enabled", ""}}, .beside = cancel_in_the_loop},
                9,
                "indeterminate",
                "emergency stop was required to obtain a non-Enabled feedback state; emergency stop fallback used: ",
                kUnconfirmed}),
    [](const auto& info) { return std::string(info.param.name); });

// The one run with the real ten-second stall limit.
TEST(ThumbOppositionItem, StalledFingersAreNamedWithTheRealLimit) {
  const Result r = run_case({.sn = "ZH2KTO20", .switches = {{"stall", "index,middle,ring,pinky"}}});
  ASSERT_TRUE(r.code) << code_of(r) << r.err;
  EXPECT_EQ(*r.code, 1);
  EXPECT_NE(r.out.find("the index, middle, ring and pinky fingers did not reach the thumb within 10 seconds"),
            std::string::npos)
      << r.out << r.err;  // the loop's own error, when one ended it early, is on stderr
  EXPECT_FALSE(r.hand->enabled());
}

}  // namespace
}  // namespace doctor_item_sim_test
}  // namespace zarn::cli::doctor::item_test
