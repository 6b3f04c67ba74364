// The binary against a ZH2 whose firmware speaks Zenoh itself (below 2.7, its discovery naming port 7447), played
// by `zarn-sim --zenoh-udp` in a network namespace of its own and found by the real broadcast scan. Run by
// tests/netns/with-devices.sh with the hand "ZH2K0171" (and its pid file) and, for the teleoperation, a glove in a
// further namespace (see CMakeLists.txt); skipped anywhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <zarn/nlohmann_json.hpp>

#include "netns_hand.hpp"
#include "teleop_peer.hpp"
#include "viewer_url.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace zenoh_hand_netns_test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kSn = "ZH2K0171";

class ZenohHandNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ips_ = netns_device_ips();
    if (ips_.empty()) GTEST_SKIP() << "run by tests/netns/with-devices.sh with the Zenoh hand first";
    ip_ = ips_[0];
    home_.set_env("NO_COLOR", "1");
    home_.set_env("ZARN_TELEMETRY_DISABLE", "1");
  }

  // The ticks printed one per line must run from the first without a gap: the count of frames lost.
  static std::size_t gaps_in(const std::string& out, std::size_t& printed) {
    std::istringstream lines(out);
    std::optional<std::uint64_t> last;
    std::size_t gaps = 0;
    printed = 0;
    for (std::string line; std::getline(lines, line); ++printed) {
      const std::uint64_t tick = std::stoull(line);
      if (last && tick != *last + 1) ++gaps;
      last = tick;
    }
    return gaps;
  }

  std::vector<std::string> ips_;
  std::string ip_;  // the hand's
  ZarnHome home_;
};

TEST_F(ZenohHandNetns, DiscoveryListsTheHandAsZenohOnPort7447) {
  const Outcome r = home_.run({"devices", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json doc = Json::parse(r.out);
  std::vector<Json> rows;
  for (const auto& row : doc["devices"]) {
    if (row["sn"] == kSn) rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 1u) << r.out;
  EXPECT_EQ(rows[0]["transport"], "Zenoh") << r.out;
  EXPECT_EQ(rows[0]["address"], ip_ + ":7447") << r.out;
}

TEST_F(ZenohHandNetns, PingGetSetAndResourcesReachTheHand) {
  const Outcome ping = home_.run({"--json", "ping", "--sn", kSn});
  ASSERT_EQ(ping.code, 0) << ping.err;
  EXPECT_NE(ping.out.find("\"status\": \"ok\""), std::string::npos) << ping.out;
  EXPECT_NE(ping.out.find("2.6.9"), std::string::npos) << ping.out;

  const Outcome set = home_.run({"set", "sim/counter", "171", "--sn", kSn});
  ASSERT_EQ(set.code, 0) << set.err;
  const Outcome got = home_.run({"--json", "get", "sim/counter", "--sn", kSn});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_NE(got.out.find("171"), std::string::npos) << got.out;
  EXPECT_EQ(got.err, "") << "a disconnect of our own is no lost bridge";

  const Outcome listed = home_.run({"--json", "resources", "--sn", kSn});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("sim/ticks"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("upgrade_status"), std::string::npos) << listed.out;
}

TEST_F(ZenohHandNetns, DoctorAndLogsDumpReachTheHand) {
  const Outcome doctor = home_.run({"--json", "doctor", "--sn", kSn});
  ASSERT_EQ(doctor.code, 0) << doctor.err;
  const Json report = Json::parse(doctor.out);
  bool listed = false;
  for (const auto& check : report["checks"]) listed |= check["label"] == std::string("zarn_hand_2: ") + kSn;
  EXPECT_TRUE(listed) << doctor.out;

  const Outcome dump = home_.shell(std::string("cd '") + home_.root().string() + "' && \"$ZARN\" logs dump --sn " + kSn);
  ASSERT_EQ(dump.code, 0) << dump.err;
  EXPECT_NE(dump.out.find("1 device(s): 1 dumped, 0 skipped, 0 failed"), std::string::npos) << dump.out;
}

TEST_F(ZenohHandNetns, ThousandFramesOfA1kHzTopicWithoutALoss) {
  const Outcome r = home_.run({"--jsonl", "sub", "sim/ticks", "--count", "1000", "--sn", kSn});
  ASSERT_EQ(r.code, 0) << r.err;
  std::size_t printed = 0;
  EXPECT_EQ(gaps_in(r.out, printed), 0u) << r.out.substr(0, 2000);
  EXPECT_EQ(printed, 1000u);
}

// A reader that stops reading for longer than the hand's lease (the pipe fills, and the thread that prints is the one
// that receives the hand's frames): every frame still comes out, in order.
TEST_F(ZenohHandNetns, AReaderThatPausesPastTheLeaseLosesNothing) {
  const Outcome r = home_.shell(std::string("set -o pipefail; \"$ZARN\" --jsonl sub sim/ticks --count 4000 --sn ") + kSn +
                                " | (sleep 5; cat)");
  ASSERT_EQ(r.code, 0) << r.err;
  std::size_t printed = 0;
  EXPECT_EQ(gaps_in(r.out, printed), 0u) << r.out.substr(0, 2000);
  EXPECT_EQ(printed, 4000u);
}

// While one zarn holds the hand, a second attaches to the first one's session rather than taking the hand.
TEST_F(ZenohHandNetns, ASecondZarnAttachesWhileTheFirstHoldsTheHand) {
  Running holder = home_.start({"--jsonl", "sub", "sim/ticks", "--sn", kSn});
  ASSERT_TRUE(holder.wait_for_err("(Ctrl+C to stop)", 30s)) << holder.err();
  const Outcome second = home_.run({"--jsonl", "sub", "sim/ticks", "--count", "200", "--sn", kSn});
  EXPECT_EQ(second.code, 0) << second.err;
  std::size_t printed = 0;
  EXPECT_EQ(gaps_in(second.out, printed), 0u);
  EXPECT_EQ(printed, 200u);
  holder.signal(SIGINT);
  EXPECT_EQ(holder.wait(), 0) << holder.err();
  EXPECT_EQ(gaps_in(holder.out(), printed), 0u) << "the holder lost nothing to the second";
  EXPECT_GT(printed, 0u);
}

// The viewer's live stream of the hand, read by a reader written from the stream format's description alone.
TEST_F(ZenohHandNetns, VizStreamsTheHandWithRisingSensorTime) {
  Running run = home_.start({"--jsonl", "viz", "--sn", kSn, "--no-open", "--no-zero"});
  ASSERT_TRUE(run.wait_for_out("\n", 30s)) << run.err();
  const std::string out = run.out();
  const Json report = Json::parse(out.substr(0, out.find('\n')));
  ASSERT_TRUE(run.wait_for_err("Press Ctrl+C to stop.", 5s)) << run.err();
  const std::string url = viewer_data_url(report);
  ASSERT_FALSE(url.empty()) << report;
  const Outcome read = home_.shell("curl -sN --max-time 3 '" + url + "' | python3 " +
                                   std::string(ZARN_E2E_TOOLS_DIR) + "/velna_stream.py sensor_time");
  ASSERT_EQ(read.code, 0) << read.err;
  const Json got = Json::parse(read.out);
  const std::vector<std::int64_t> times = got["times"];
  ASSERT_GT(times.size(), 10u) << read.out.substr(0, 500);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_GT(times.back(), times.front());
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0) << run.err();
}

// A running teleoperation of the hand (tools/zarn-teleop-peer holding it through the Zenoh backend, and a glove)
// recorded by a second zarn.
TEST_F(ZenohHandNetns, RecordTeleopOfAHeldHand) {
  if (ips_.size() < 2) GTEST_SKIP() << "needs the glove as the second device";
  // The peer's sessions meet the binary's in the home's rendezvous directory.
  setenv("XDG_RUNTIME_DIR", (home_.root() / "run").c_str(), 1);
  setenv("HOME", home_.home().c_str(), 1);
  Peer peer(ZARN_TELEOP_PEER, {"--glove", ips_[1] + ":7001"}, ip_ + ":7447", home_.root(), 100);
  ASSERT_TRUE(peer.wait_for("ready", 30s)) << read_file(home_.root() / "peer.err");
  Running run = home_.start({"--jsonl", "record", "teleop"});
  ASSERT_TRUE(testkit::wait_until([&] { return run.out().find("\"event\":\"started\"") != std::string::npos; }, 30s, 50ms))
      << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0) << run.err() << run.out();
  EXPECT_NE(run.out().find("\"event\":\"stopped\""), std::string::npos) << run.out();
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home_.home() / ".zarn" / "recordings", ec)) dirs.push_back(e.path());
  ASSERT_EQ(dirs.size(), 1u);
  const Json manifest = Json::parse(read_file(dirs[0] / "manifest.json"));
  EXPECT_EQ(manifest["status"], "completed") << manifest.dump(2);
  EXPECT_NE(manifest.dump().find(std::string("/") + kSn + "/joint_states"), std::string::npos) << manifest.dump(2);
}

// An upgrade and a rollback each reboot the hand; both reconnect after it and read the version it came back with.
TEST_F(ZenohHandNetns, UpgradeAndRollbackReconnectAfterTheReboot) {
  // Still below 2.7: the hand comes back on the same road.
  const Outcome up = home_.run({"--jsonl", "upgrade", "-y", "--file", write_zh2_image(home_.root(), {2, 6, 12}), "--sn", kSn});
  ASSERT_EQ(up.code, 0) << up.out << up.err;
  const Json row = Json::parse(up.out)["devices"][0];
  EXPECT_EQ(row["status"], "ok") << row;
  EXPECT_EQ(row["firmware_before"], "2.6.9") << row;
  EXPECT_EQ(row["firmware_after"], "2.6.12") << row;
  EXPECT_EQ(up.err.find("already in use"), std::string::npos) << up.err;

  const Outcome back = home_.run({"--jsonl", "upgrade", "rollback", "-y", "--sn", kSn});
  ASSERT_EQ(back.code, 0) << back.out << back.err;
  const Json rolled = Json::parse(back.out);
  EXPECT_EQ(rolled["status"], "ok") << rolled;
  EXPECT_NE(rolled["firmware_before"].dump().find("2.6.12"), std::string::npos) << rolled;
  EXPECT_NE(rolled["firmware_after"].dump().find("2.6.9"), std::string::npos) << rolled;
  EXPECT_EQ(back.err.find("already in use"), std::string::npos) << back.err;
}

// Run alone with a hand of its own (it kills it): a hand that dies mid-stream ends the stream with an error once
// its lease (2 s here) has run out.
TEST_F(ZenohHandNetns, AHandKilledMidStreamEndsTheStreamWithinItsLease) {
  const char* pid_file = std::getenv("ZARN_E2E_SIM_PID_FILE");
  if (pid_file == nullptr) GTEST_SKIP() << "needs the hand's pid file";
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  Running run = home_.start({"--jsonl", "sub", "sim/ticks", "--count", "100000000", "--sn", kSn});
  ASSERT_TRUE(run.wait_for_err("(Ctrl+C to stop)", 30s)) << run.err();
  ASSERT_TRUE(run.wait_for_out("\n", 10s));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(run.wait(), 1) << run.err();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s + 3s) << "the lease and a margin";
  EXPECT_NE(run.err().find("\"message\":\"stream ended after "), std::string::npos) << run.err();
}

}  // namespace
}  // namespace zenoh_hand_netns_test
}  // namespace zarn::e2e
