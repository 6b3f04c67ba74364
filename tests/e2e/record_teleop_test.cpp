// `zarn record teleop` as a user runs it, beside a running teleoperation: a glove and a ZH2 simulated in this
// process on loopback, held and shared by tools/zarn-teleop-peer, which publishes joint commands for the hand.
// Run by tests/netns/with-devices.sh without devices (see CMakeLists.txt), so that the binary's scan stays
// inside a namespace that has nothing but loopback. Skipped anywhere else.
#include <gtest/gtest.h>

#include <spawn.h>

#include <csignal>
#include <map>
#include <zarn/nlohmann_json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "outside_reader.hpp"
#include "small_tmpfs.hpp"
#include "sim_process.hpp"
#include "teleop_peer.hpp"
#include "zarn_process.hpp"

extern char** environ;

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

std::string decode_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A frame's number: its header's sequence, or the joint command's own.
std::optional<std::uint64_t> frame_seq(const Json& message) {
  if (message.contains("header") && message["header"].contains("seq")) return message["header"]["seq"].get<std::uint64_t>();
  if (message.contains("seq")) return message["seq"].get<std::uint64_t>();
  return std::nullopt;
}

struct ChannelFrames {
  std::string topic;
  std::string first;  // the first message, for the failure texts
  std::vector<std::uint64_t> seqs;  // in file order
  std::size_t messages = 0;
};

// The frames of each channel as a reader report ("indexed" or "stream") lists them, by topic.
std::map<std::string, ChannelFrames> frames_by_topic(const Json& report) {
  std::map<int, std::string> topics;
  for (const auto& c : report["channels"]) topics[c["id"].get<int>()] = c["topic"].get<std::string>();
  std::map<std::string, ChannelFrames> out;
  for (const auto& m : report["messages"]) {
    auto& ch = out[topics[m["channelId"].get<int>()]];
    ch.topic = topics[m["channelId"].get<int>()];
    ++ch.messages;
    const Json message = Json::parse(decode_hex(m["data"].get<std::string>()));
    if (ch.first.empty()) ch.first = message.dump().substr(0, 400);
    if (auto seq = frame_seq(message)) ch.seqs.push_back(*seq);
  }
  return out;
}

// The numbers missing between a channel's first and last frame.
std::uint64_t holes_in(const ChannelFrames& ch) {
  std::vector<std::uint64_t> sorted = ch.seqs;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted.empty() ? 0 : sorted.back() - sorted.front() + 1 - sorted.size();
}

// What a run said it lost: its warning "{n} frames were lost while recording ({topic}: {n} {cause}, ...)" read
// back, by topic and cause; nothing when it lost no frame.
struct LostFrames {
  std::uint64_t total = 0;
  std::map<std::string, std::map<std::string, std::uint64_t>> by_topic;

  std::uint64_t of(const std::string& topic) const {
    std::uint64_t n = 0;
    if (auto it = by_topic.find(topic); it != by_topic.end()) {
      for (const auto& [cause, count] : it->second) n += count;
    }
    return n;
  }
  std::uint64_t of(const std::string& topic, const std::string& cause) const {
    auto it = by_topic.find(topic);
    if (it == by_topic.end()) return 0;
    auto c = it->second.find(cause);
    return c == it->second.end() ? 0 : c->second;
  }
};

constexpr std::string_view kLostText = " frames were lost while recording (";

// The lost-frames warning of a report's warnings, read; the others are returned as they are.
std::pair<LostFrames, std::vector<std::string>> split_lost_frames(const Json& warnings) {
  LostFrames lost;
  std::vector<std::string> others;
  for (const auto& w : warnings) {
    const std::string text = w.get<std::string>();
    const auto at = text.find(kLostText);
    if (at == std::string::npos || text.back() != ')') {
      others.push_back(text);
      continue;
    }
    lost.total = std::stoull(text.substr(0, at));
    std::istringstream parts(text.substr(at + kLostText.size(), text.size() - at - kLostText.size() - 1));
    for (std::string part; std::getline(parts, part, ',');) {
      std::istringstream fields(part);
      std::string topic, cause;
      std::uint64_t n = 0;
      fields >> topic >> n >> cause;
      if (!topic.empty() && topic.back() == ':') topic.pop_back();
      lost.by_topic[topic][cause] += n;
    }
  }
  return {lost, others};
}

// Every "lagged {n} messages" of a process's log lines, summed: the frames its stream pipeline says it passed over.
std::uint64_t lagged_in_log(const std::string& log) {
  std::uint64_t n = 0;
  static const std::regex lagged(R"(lagged (\d+) messages)");
  for (std::sregex_iterator it(log.begin(), log.end(), lagged), end; it != end; ++it) n += std::stoull((*it)[1]);
  return n;
}

std::vector<fs::path> run_dirs(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / ".zarn" / "recordings", ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

Json manifest_of(const fs::path& dir) { return Json::parse(read_file(dir / "manifest.json")); }

bool has_failure(const Json& manifest, const std::string& text) {
  for (const auto& f : manifest["failures"]) {
    if (f.get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

class RecordTeleopNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZARN_NETNS_DEVICE_IPS") == nullptr) GTEST_SKIP() << "run by tests/netns/with-devices.sh";
    home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
    home_.set_env("NO_COLOR", "1");
    home_.set_env("ZARN_TELEMETRY_DISABLE", "1");
    home_.set_env("XDG_RUNTIME_DIR", (home_.root() / "run").string());
    // The peer shares the devices in the same rendezvous directory.
    setenv("XDG_RUNTIME_DIR", (home_.root() / "run").c_str(), 1);
    setenv("HOME", home_.home().c_str(), 1);
    glove_ = start_sim(sim::DeviceType::Glove, "ZG1J0301");
    hand_ = start_sim(sim::DeviceType::Zh2, "ZH2K0302");
    ASSERT_TRUE(glove_ && hand_);
  }

  std::string peer_err() const { return read_file(home_.root() / "peer.err"); }

  void start_peer(int rate_hz = 100) { start_peer({"--glove", glove_->udp_address()}, rate_hz); }
  void start_peer(const std::vector<std::string>& glove, int rate_hz = 100) {
    peer_ = std::make_unique<Peer>(ZARN_TELEOP_PEER, glove, hand_->udp_address(), home_.root(), rate_hz);
    ASSERT_TRUE(peer_->wait_for("ready", 20s)) << peer_err();
  }

  // Every stream of both simulators quiet from now on, their counts kept.
  void silence_devices() {
    sim::Faults quiet;
    quiet.streams.emplace_back().stop = true;
    glove_->set_faults(quiet);
    hand_->set_faults(quiet);
  }

  // Waits until the run's standard output holds the "started" event (JSON Lines mode).
  static bool wait_started(const Running& run, std::chrono::seconds timeout = 30s) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      if (run.out().find("\"event\":\"started\"") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  ZarnHome home_;
  std::unique_ptr<sim::Simulator> glove_, hand_;
  std::unique_ptr<Peer> peer_;
};

// Both stop signals: the file holds every frame from each channel's first to its last, or the run says which it
// lost and ends partial. A loaded machine may make it lose some (a receiver falls behind, or the glove's pipeline
// passes over frames to catch up, which it reports as lag); the report is then checked against the file.
TEST_F(RecordTeleopNetns, AFullRateRunStoppedByEitherSignalHoldsOrAccountsForEveryFrame) {
  start_peer();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    glove_->set_faults({});
    hand_->set_faults({});
    if (sig == SIGTERM) {
      peer_.reset();
      start_peer();
    }
    home_.set_env("ZARN_CLI_TEST_RECORD_PROGRESS_MS", "2000");
    Running run = home_.start({"--jsonl", "record", "teleop"});
    ASSERT_TRUE(wait_started(run)) << run.err();
    std::this_thread::sleep_for(20s);
    peer_->send("stop");
    ASSERT_TRUE(peer_->wait_for("published", 5s));
    silence_devices();
    // What is on its way arrives; no channel has been quiet long enough to count as stalled (300 ms at least).
    std::this_thread::sleep_for(150ms);
    run.signal(sig);
    const int code = run.wait();
    const auto events = json_lines(run.out());
    ASSERT_FALSE(events.empty()) << run.out();
    const Json& report = events.back();
    const auto [lost, other_warnings] = split_lost_frames(report["warnings"]);
    const bool whole = lost.total == 0;
    EXPECT_EQ(code, whole ? 0 : 1) << run.err() << report.dump();
    EXPECT_EQ(report["event"], "stopped");
    // The teleoperation's own diagnostics say whether it lost a device or a link.
    EXPECT_EQ(report["status"], whole ? "completed" : "partial")
        << report.dump() << "\nrecorder:\n" << run.err() << "\nteleoperation:\n" << peer_err();
    EXPECT_EQ(other_warnings, std::vector<std::string>{}) << report.dump();
    std::uint64_t counted = 0;
    for (const auto& [topic, causes] : lost.by_topic) counted += lost.of(topic);
    EXPECT_EQ(counted, lost.total) << report.dump();
    EXPECT_EQ(events.front()["event"], "started");
    bool progress = false;
    for (const auto& e : events) progress = progress || e["event"] == "progress";
    EXPECT_TRUE(progress) << run.out();

    const fs::path capture = report["output_path"].get<std::string>();
    const Json manifest = manifest_of(capture.parent_path());
    EXPECT_EQ(manifest["status"], report["status"]);
    EXPECT_EQ(manifest["stop_reason"], "user");
    EXPECT_EQ(manifest["recording"]["complete"], true);
    for (const auto& w : report["warnings"]) EXPECT_TRUE(has_failure(manifest, w.get<std::string>())) << manifest.dump(2);
    const Json file = recording::mcap::testing::read_back(capture);
    const Json& indexed = file["indexed"];
    std::set<int> with_schema;
    for (const auto& s : indexed["schemas"]) with_schema.insert(s["id"].get<int>());
    for (const auto& c : indexed["channels"]) {
      EXPECT_TRUE(with_schema.contains(c["schemaId"].get<int>())) << c.dump();
    }
    std::uint64_t last_log = 0;
    for (const auto& m : indexed["messages"]) {
      const std::uint64_t t = std::stoull(m["logTime"].get<std::string>());
      EXPECT_GE(t, last_log);
      last_log = t;
    }
    const auto channels = frames_by_topic(indexed);
    EXPECT_EQ(channels.size(), 7u);
    for (const auto& [topic, ch] : channels) {
      SCOPED_TRACE(topic + " " + ch.first);
      EXPECT_GT(ch.messages, 0u);
      if (!topic.starts_with("/Z")) continue;  // the global transforms carry no frame numbers
      ASSERT_FALSE(ch.seqs.empty()) << "its frames are numbered";
      // Every number missing is one the run reported lost, and every gap it reported is missing: with nothing
      // else reported for the channel, the two are equal.
      const std::uint64_t holes = holes_in(ch);
      EXPECT_LE(holes, lost.of(topic)) << "numbers are missing that the run does not report lost";
      EXPECT_LE(lost.of(topic, "sequence_gap"), holes) << "gaps reported that the file does not show";
    }
    // The skeleton's own gaps are frames the glove's pipeline in zarn passed over, each reported as lag on its
    // standard error, or frames the EMF stream lacks as well.
    const std::string skeleton = "/ZG1J0301/hand_skeleton", poses = "/ZG1J0301/emf_poses";
    ASSERT_TRUE(channels.contains(skeleton) && channels.contains(poses));
    EXPECT_LE(lost.of(skeleton, "sequence_gap"), lagged_in_log(run.err()) + holes_in(channels.at(poses)))
        << "gaps in the skeleton that nothing reported\n" << run.err();
    const auto& commands = channels.at("/ZH2K0302/joint_command");
    ASSERT_FALSE(commands.seqs.empty());
    const auto last_sent = peer_->last_seq();
    ASSERT_TRUE(last_sent);
    EXPECT_EQ(*last_sent - commands.seqs.front() + 1, commands.messages + holes_in(commands))
        << "the peer's commands from the first one recorded";
  }
}

std::uint64_t wall_now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A second signal while the file is being finished (held open by the test setting): exit 130 at once, the
// forced warning, and a capture that the manifest calls partial and unfinished.
TEST_F(RecordTeleopNetns, ASecondSignalDuringTheFinishLeavesAt130WithAPartialCapture) {
  start_peer();
  home_.set_env("ZARN_CLI_TEST_RECORD_SLOW_FINISH_MS", "10000");
  Running run = home_.start({"--jsonl", "record", "teleop"});
  ASSERT_TRUE(wait_started(run)) << run.err();
  std::this_thread::sleep_for(3s);
  run.signal(SIGINT);
  std::this_thread::sleep_for(2s);
  const auto second = std::chrono::steady_clock::now();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 130) << run.err();
  EXPECT_LT(std::chrono::steady_clock::now() - second, 5s) << "the held finish is not waited for";
  EXPECT_NE(run.err().find("forced exit before the MCAP was finalized; the recording at "), std::string::npos)
      << run.err();
  const auto events = json_lines(run.out());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "partial") << events.back().dump();
  const fs::path capture = events.back()["output_path"].get<std::string>();
  const Json manifest = manifest_of(capture.parent_path());
  EXPECT_EQ(manifest["status"], "partial");
  EXPECT_EQ(manifest["stop_reason"], "forced");
  EXPECT_EQ(manifest["recording"]["complete"], false);
  const Json kept = recording::mcap::testing::read_partial(capture);
  EXPECT_GT(kept["messages"].size(), 0u);
}

// kill -9 mid-run: the run reads as interrupted, its capture keeps what was written up to about a second before,
// and the next recording repairs it before it starts.
TEST_F(RecordTeleopNetns, AKilledRunIsListedAsInterruptedAndTheNextRunRecoversIt) {
  start_peer();
  Running run = home_.start({"--jsonl", "record", "teleop"});
  ASSERT_TRUE(wait_started(run)) << run.err();
  std::this_thread::sleep_for(5s);
  const std::uint64_t killed_at = wall_now_ns();
  run.signal(SIGKILL);
  run.wait();
  const auto dirs = run_dirs(home_.home());
  ASSERT_EQ(dirs.size(), 1u);
  const std::string run_id = dirs[0].filename().string();

  const Outcome list = home_.run({"--json", "record", "list"});
  EXPECT_NE(list.out.find("\"interrupted\""), std::string::npos) << list.out;
  const Json kept = recording::mcap::testing::read_partial(dirs[0] / "recording.mcap");
  for (const auto& [topic, ch] : frames_by_topic(kept)) {
    SCOPED_TRACE(topic);
    if (topic != "/ZH2K0302/joint_states" && topic != "/ZH2K0302/joint_command") continue;
    ASSERT_FALSE(ch.seqs.empty());
    EXPECT_EQ(ch.seqs.back() - ch.seqs.front() + 1, ch.seqs.size()) << "nothing missing before the cut";
  }
  std::map<int, std::uint64_t> newest;
  for (const auto& m : kept["messages"]) {
    auto& n = newest[m["channelId"].get<int>()];
    n = std::max<std::uint64_t>(n, std::stoull(m["logTime"].get<std::string>()));
  }
  for (const auto& c : kept["channels"]) {
    const std::string topic = c["topic"];
    if (topic != "/ZH2K0302/joint_states" && topic != "/ZH2K0302/joint_command") continue;
    EXPECT_GE(newest[c["id"].get<int>()], killed_at - 1'100'000'000ull) << topic;
  }

  Running next = home_.start({"--jsonl", "record", "teleop"});
  ASSERT_TRUE(wait_started(next)) << next.err();
  next.signal(SIGINT);
  const int next_code = next.wait();
  EXPECT_TRUE(next_code == 0 || next_code == 1) << next.err();  // completed or partial: it ran
  EXPECT_NE(next.out().find("\"event\":\"stopped\""), std::string::npos) << next.out();
  EXPECT_NE(next.err().find("recovered earlier recording " + run_id + ": "), std::string::npos) << next.err();
  const Json manifest = manifest_of(dirs[0]);
  EXPECT_EQ(manifest["status"], "partial");
  EXPECT_EQ(manifest["stop_reason"], "aborted");
  EXPECT_TRUE(has_failure(manifest, "it was recovered up to its last whole chunk")) << manifest.dump(2);
  const Json file = recording::mcap::testing::read_back(dirs[0] / "recording.mcap");
  EXPECT_GT(file["indexed"]["messages"].size(), 0u);
}

// Start-up that never gets going: the devices deliver nothing within 8 s, or the operator interrupts the wait.
TEST_F(RecordTeleopNetns, AStartUpWithoutFramesFailsAndCtrlCInTheWaitStopsIt) {
  start_peer();
  peer_->send("stop");
  ASSERT_TRUE(peer_->wait_for("published", 5s));
  silence_devices();
  std::this_thread::sleep_for(500ms);

  const Outcome r = home_.run({"record", "teleop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("teleoperation is not publishing all required channels: "), std::string::npos) << r.err;
  auto dirs = run_dirs(home_.home());
  ASSERT_EQ(dirs.size(), 1u);
  Json manifest = manifest_of(dirs[0]);
  EXPECT_EQ(manifest["status"], "failed");
  EXPECT_EQ(manifest["stop_reason"], "startup_failed");

  Running run = home_.start({"record", "teleop"});
  for (int i = 0; i < 300 && run_dirs(home_.home()).size() < 2; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 1);
  EXPECT_NE(run.err().find("recording stopped during startup"), std::string::npos) << run.err();
  dirs = run_dirs(home_.home());
  ASSERT_EQ(dirs.size(), 2u);
}

// The teleoperation process lets go of the hand: the run ends by itself, and says why.
TEST_F(RecordTeleopNetns, TheTeleoperationEndingStopsTheRun) {
  start_peer();
  Running run = home_.start({"--jsonl", "record", "teleop"});
  ASSERT_TRUE(wait_started(run)) << run.err();
  std::this_thread::sleep_for(2s);
  peer_->send("release");
  ASSERT_TRUE(peer_->wait_for("released hand", 10s));
  const int code = run.wait();
  const auto events = json_lines(run.out());
  bool ended = false;
  for (const auto& e : events) ended = ended || e["event"] == "teleoperation_ended";
  EXPECT_TRUE(ended) << run.out();
  ASSERT_FALSE(events.empty());
  const fs::path capture = events.back()["output_path"].get<std::string>();
  EXPECT_EQ(manifest_of(capture.parent_path())["stop_reason"], "teleop_ended");
  EXPECT_EQ(code, events.back()["status"] == "completed" ? 0 : 1);
}

// A glove that the scan lists as shared but whose holder never answers: the run fails without a recording, and
// the hand's holder sees the attachments link to it and leave again. `record list` afterwards links to nobody.
TEST_F(RecordTeleopNetns, AGloveThatCannotBeAttachedFailsAndTheHandIsLetGo) {
  start_peer({"--announce", "ZG1J0301"});
  const Outcome r = home_.run({"record", "teleop"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("no active teleoperation session found for Glove ZG1J0301\n"
                       "hint: start teleoperation first and make sure device sharing is enabled"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(run_dirs(home_.home()).empty());
  auto [linked, unlinked] = peer_->links();
  for (int i = 0; i < 100 && unlinked != linked; ++i) {
    std::this_thread::sleep_for(50ms);
    std::tie(linked, unlinked) = peer_->links();
  }
  // The scan's session, the hand's attachment and the glove's attempt each link on their own.
  EXPECT_EQ(linked.size(), 3u) << peer_->out();
  EXPECT_EQ(unlinked, linked) << peer_->out();

  const std::string before = peer_->out();
  const Outcome list = home_.run({"record", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(peer_->out(), before) << "record list linked to the teleoperation";
}

// A required stream that stops for longer than 3 s ends the run as partial.
TEST_F(RecordTeleopNetns, ARequiredStreamThatStallsEndsTheRunAsPartial) {
  start_peer();
  Running run = home_.start({"--jsonl", "record", "teleop"});
  ASSERT_TRUE(wait_started(run)) << run.err();
  std::this_thread::sleep_for(2s);
  sim::Faults quiet;
  quiet.streams.emplace_back().stop = true;
  hand_->set_faults(quiet);
  EXPECT_EQ(run.wait(), 1) << run.err();
  EXPECT_NE(run.err().find("is no longer producing data; stopping recording"), std::string::npos) << run.err();
  const auto events = json_lines(run.out());
  ASSERT_FALSE(events.empty());
  const Json& report = events.back();
  EXPECT_EQ(report["status"], "partial");
  const std::string warnings = report["warnings"].dump();
  EXPECT_NE(warnings.find("stopped producing data"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("one or more channels were interrupted while teleoperation was running"), std::string::npos)
      << warnings;
  const fs::path capture = report["output_path"].get<std::string>();
  EXPECT_EQ(manifest_of(capture.parent_path())["stop_reason"], "channel_failed");
}

// The pretty JSON mode: one report object on standard output, no progress anywhere.
TEST_F(RecordTeleopNetns, JsonModeWritesOnlyTheReportOnStandardOutput) {
  start_peer();
  home_.set_env("ZARN_CLI_TEST_RECORD_PROGRESS_MS", "200");
  Running run = home_.start({"--json", "record", "teleop"});
  bool recording = false;
  for (int i = 0; i < 600 && !recording; ++i) {
    const auto dirs = run_dirs(home_.home());
    // The run directory comes a moment before its first manifest.
    recording = !dirs.empty() && fs::exists(dirs[0] / "manifest.json") && manifest_of(dirs[0])["status"] == "recording";
    if (!recording) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(recording) << run.err();
  std::this_thread::sleep_for(2s);
  run.signal(SIGINT);
  run.wait();
  const Json report = Json::parse(run.out());
  EXPECT_EQ(report["event"], "stopped");
  EXPECT_TRUE(report.contains("warnings"));
  EXPECT_EQ(run.err().find("progress"), std::string::npos) << run.err();
  EXPECT_EQ(run.err().find("\"event\""), std::string::npos) << run.err();
}

// A full disk (a home on a small file system): the run stops at once with the storage warning, finishes the file
// with what it holds, and ends partial with exit code 1; file and manifest read back.
TEST_F(RecordTeleopNetns, AFullDiskStopsTheRunAndKeepsWhatWasWritten) {
  start_peer();
  const fs::path kept = home_.root() / "kept";
  fs::create_directories(kept);
  const Json seen = recording::mcap::testing::in_small_tmpfs(6 << 20, [&](const fs::path& fs_root) {
    // The child has a copy of the fixture of its own.
    home_.set_env("HOME", (fs_root / "home").string());
    fs::create_directories(fs_root / "home");
    Running run = home_.start({"--jsonl", "record", "teleop"});
    const int code = run.wait();
    Json out{{"code", code}, {"out", run.out()}, {"err", run.err()}};
    for (const auto& dir : run_dirs(fs_root / "home")) {
      fs::copy_file(dir / "manifest.json", kept / "manifest.json", fs::copy_options::overwrite_existing);
      fs::copy_file(dir / "recording.mcap", kept / "recording.mcap", fs::copy_options::overwrite_existing);
    }
    return out;
  });
  if (seen.is_null()) GTEST_SKIP() << "no mount namespaces here";
  const std::string err = seen["err"];
  EXPECT_EQ(seen["code"], 1) << err;
  EXPECT_NE(err.find("recording stopped: "), std::string::npos) << err;
  const auto events = json_lines(seen["out"].get<std::string>());
  ASSERT_FALSE(events.empty()) << err;
  EXPECT_EQ(events.back()["status"], "partial") << events.back().dump();
  const Json manifest = Json::parse(read_file(kept / "manifest.json"));
  EXPECT_EQ(manifest["status"], "partial");
  EXPECT_EQ(manifest["stop_reason"], "aborted");
  const Json file = recording::mcap::testing::read_back(kept / "recording.mcap");
  EXPECT_GT(file["indexed"]["messages"].size(), 0u);
}

}  // namespace
}  // namespace zarn::e2e
