// `zarn upgrade rollback` as the binary runs it, with the SDK's own timings, against a simulated ZH2 "ZH2K0091"
// (firmware 0.12.3, its backup slot 0.11.0) found by the real broadcast scan: run by tests/netns/with-devices.sh
// with the simulator's command pipe (see CMakeLists.txt), skipped anywhere else. Every run that succeeds
// switches the hand to its other slot.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <zarn/nlohmann_json.hpp>
#include <set>

#include "event_log.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e::upgrade_rollback {
namespace upgrade_rollback_netns_test {  // its own names in the unity unit it shares
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Runs the built program against one simulated hand and checks refusal, success, a single Ctrl+C
// and a double one, through exit code, output and event log. SetUp skips unless the environment
// offers one device address and a command pipe, then sets the hand's step time through that pipe.
// Each test has its own home and log, but the simulated hand is shared, so its active slot carries
// over between tests. The prompt test expects v0.12.3 as the current firmware and so must run
// before a rollback has succeeded.
constexpr const char* kSn = "ZH2K0091";
constexpr const char* kWarning =
    "rollback in progress; interrupting now can leave the hand half switched — press Ctrl+C again to abandon";
constexpr const char* kGuidance = "rollback outcome unconfirmed — do NOT retry blindly";

class UpgradeRollbackNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ips = std::getenv("ZARN_NETNS_DEVICE_IPS");
    const char* pipe = std::getenv("ZARN_E2E_SIM_COMMANDS");
    // A space in the address list means more than one device, which these tests do not handle. A
    // skip raised here keeps the test body from running.
    if (ips == nullptr || std::string(ips).find(' ') != std::string::npos || pipe == nullptr) {
      GTEST_SKIP() << "run by tests/netns/with-devices.sh with one ZH2 and its command pipe";
    }
    pipe_ = pipe;
    home_.set_env("NO_COLOR", "1");
    home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
    // The simulator outlives each fixture, so a slow step time left by an earlier test is reset
    // here.
    sim_command("upgrade slave-step-ms=5");
  }

  // The temporary stream closes at the end of the statement, so the line is flushed before the
  // caller goes on.
  void sim_command(const std::string& line) const { std::ofstream(pipe_) << line << "\n"; }

  // The "rollback" operation of the last finish record in the event log.
  Json last_outcome() const {
    // The newest record is the last one, and back() needs a non-empty list.
    const auto records = log_records(home_.logs());
    return records.empty() ? Json() : records.back()["event"];
  }

  std::string pipe_;
  ZarnHome home_;
};

TEST_F(UpgradeRollbackNetns, ANoAtThePromptAborts) {
  const Outcome r = home_.shell(std::string("echo n | \"$ZARN\" upgrade rollback --sn ") + kSn);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find(std::string("device: ") + kSn + " (zarn_hand_2)\ncurrent firmware: v0.12.3\naction: roll back "
                       "the device to its backup firmware  ⚠ target version unknown until rollback completes\n\n"
                       "proceed? [y/N] "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("error: aborted\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(UpgradeRollbackNetns, JsonWithoutYesIsRefused) {
  const Outcome r = home_.run({"--json", "upgrade", "rollback", "--sn", kSn});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Json::parse(r.err)["error"]["message"],
            "refusing to roll back without --yes in non-interactive output mode (--json/--jsonl)");
}

TEST_F(UpgradeRollbackNetns, JsonLinesWithYesAfterTheSubCommandIsOneLine) {
  const Outcome r = home_.run({"--jsonl", "upgrade", "rollback", "--sn", kSn, "-y"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const Json report = Json::parse(r.out);
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"sn", "status", "firmware_before", "firmware_after", "duration_s", "error"}));
  EXPECT_EQ(report["status"], "ok");
  // Earlier rollbacks decide which slot is active, so either direction passes as long as both
  // versions are known and differ.
  const std::set<std::string> versions = {"v0.12.3", "v0.11.0"};
  EXPECT_TRUE(versions.contains(report["firmware_before"].get<std::string>())) << report;
  EXPECT_TRUE(versions.contains(report["firmware_after"].get<std::string>())) << report;
  EXPECT_NE(report["firmware_before"], report["firmware_after"]);
  EXPECT_TRUE(report["duration_s"].is_number_unsigned());
  // With -e, jq exits non-zero when its result is false or null, so the exit code carries the
  // check.
  const Outcome jq = home_.shell("printf '%s' '" + r.out + "' | jq -e '.status == \"ok\"'");
  EXPECT_EQ(jq.code, 0) << jq.out << jq.err;

  const Json outcome = last_outcome();
  EXPECT_EQ(outcome["op"], "rollback");
  EXPECT_EQ(outcome["scope"], "full");
  EXPECT_EQ(outcome["status"], "ok");
  EXPECT_EQ(outcome["firmware_after"], report["firmware_after"]);
}

TEST_F(UpgradeRollbackNetns, OneCtrlCOnlyWarnsAndTheRollbackGoesOn) {
  // The slow pace leaves time for the signal to land while the switch is still running.
  sim_command("upgrade slave-step-ms=150");  // about three seconds for the 20 joints
  auto t = home_.start_on_terminal({"upgrade", "rollback", "--sn", kSn, "--yes"}, true);
  ASSERT_TRUE(t);
  // Waiting for the first line about this hand keeps the signal from arriving before the rollback
  // has begun to report.
  ASSERT_TRUE(testkit::wait_for_text([&] { return t->screen(); }, std::string(kSn) + ": ", 1, 60s)) << t->screen();
  t->signal(SIGINT);
  ASSERT_TRUE(t->wait_for(kWarning)) << t->screen();
  EXPECT_EQ(t->wait(), 0) << t->screen();
  const std::string screen = t->screen();
  EXPECT_EQ(screen.find("failed"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("unknown"), std::string::npos) << screen;
}

TEST_F(UpgradeRollbackNetns, ASecondCtrlCAbandonsTheWaitAsUnknown) {
  // 20 steps of 500 ms far exceed the 1500 ms allowed below, so a quick exit means the wait was
  // abandoned, not completed.
  sim_command("upgrade slave-step-ms=500");  // about ten seconds for the 20 joints
  auto t = home_.start_on_terminal({"upgrade", "rollback", "--sn", kSn, "--yes"}, true);
  ASSERT_TRUE(t);
  ASSERT_TRUE(testkit::wait_for_text([&] { return t->screen(); }, std::string(kSn) + ": ", 1, 60s)) << t->screen();
  t->signal(SIGINT);
  // The second signal waits for the warning, because two pending SIGINTs can merge into one.
  ASSERT_TRUE(t->wait_for(kWarning)) << t->screen();
  const auto second = std::chrono::steady_clock::now();
  t->signal(SIGINT);
  EXPECT_EQ(t->wait(), 1) << t->screen();
  EXPECT_LT(std::chrono::steady_clock::now() - second, 1500ms);
  const std::string screen = t->screen();
  EXPECT_NE(screen.find("unknown"), std::string::npos) << screen;
  EXPECT_NE(screen.find(kGuidance), std::string::npos) << screen;
  // The log must say "unknown" as the screen does, since the program left before it learned the
  // result.
  const Json outcome = last_outcome();
  EXPECT_EQ(outcome["status"], "unknown") << outcome;
  // Let the hand finish its switch before the next test reads it.
  sim_command("upgrade slave-step-ms=5");
}

}  // namespace
}  // namespace upgrade_rollback_netns_test
}  // namespace zarn::e2e::upgrade_rollback
