// `zarn logs dump` against a simulated ZH2, as a user runs it.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>

#include <zarn/nlohmann_json.hpp>

#include "sim_process.hpp"
#include "zarn/sim/flash_log.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace logs_dump_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;

std::unique_ptr<sim::Simulator> hand(bool flash_log) {
  auto s = start_sim(sim::DeviceType::Zh2, "ZH2K0091");
  if (!s) return nullptr;
  EXPECT_TRUE(sim::fit_flash_log(s->model(), {.records = 80, .offered = flash_log}));
  EXPECT_TRUE(sim::fit_hand_history(s->model()));
  return s;
}

TEST(LogsDump, SnapshotAndFlashLogOfOneHand) {
  auto sim = hand(true);
  ASSERT_TRUE(sim);
  ZarnHome home;
  const fs::path out = home.root() / "dumps" / "today";
  const Outcome r = home.run(at(*sim, {"--jsonl", "logs", "dump", "-o", out.string()}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto report = nlohmann::json::parse(r.out);
  const auto& d = report["devices"][0];
  EXPECT_EQ(d["sn"], "ZH2K0091");
  EXPECT_EQ(d["status"], "ok");
  EXPECT_EQ(d["failures"], 0) << read_file(d["snapshot_path"].get<std::string>());
  // Each line read back as JSON, against the log the hand holds.
  std::vector<nlohmann::json> lines;
  std::istringstream in(read_file(d["flash_path"].get<std::string>()));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  const auto records = sim::fitted_flash_log(sim->model())->records();
  ASSERT_EQ(lines.size(), records.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["timestamp_ms"], records[i].timestamp_ms);
    EXPECT_EQ(lines[i]["level"], (std::array{"Trace", "Debug", "Info", "Warn", "Error"}[records[i].level]));
    EXPECT_EQ(lines[i]["target"], records[i].target);
    EXPECT_EQ(lines[i]["message"], records[i].message);
  }
}

TEST(LogsDump, HandWithoutTheFlashLogReadOut) {
  auto sim = hand(false);
  ASSERT_TRUE(sim);
  ZarnHome home;
  const Outcome r = home.run(at(*sim, {"--json", "logs", "dump", "-o", home.root().string()}));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("warning: flash export failed: flash log export failed: device does not support flash log "
                       "export"),
            std::string::npos)
      << r.err;
  const auto report = nlohmann::json::parse(r.out);
  const auto& d = report["devices"][0];
  EXPECT_EQ(d["status"], "failed");
  EXPECT_EQ(d["error"], "flash log export failed: device does not support flash log export");
  EXPECT_FALSE(d.contains("flash_path"));
  EXPECT_TRUE(fs::exists(d["snapshot_path"].get<std::string>()));
}

// Ctrl+C while the flash log is being read: the dump stops at once with what it left undone, no scratch
// directory stays in the output directory, and the device takes the next dump's session at once.
TEST(LogsDump, CtrlCAmidTheFlashLogLeavesNoScratchAndFreesTheSession) {
  auto sim = start_sim(sim::DeviceType::Zh2, "ZH2K0092");
  ASSERT_TRUE(sim);
  auto log = sim::fit_flash_log(sim->model(), {.records = 20000});
  ASSERT_TRUE(log);
  ASSERT_TRUE(sim::fit_hand_history(sim->model()));
  ASSERT_EQ((*log)->apply("delay=20"), "ok");  // a chunk every 20 ms: the whole read would take half a minute
  ZarnHome home;
  const fs::path out = home.root() / "dumps";
  fs::create_directories(out);
  const auto scratch = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().filename().string().starts_with(".tmp")) found.push_back(e.path());
    }
    return found;
  };
  const auto partial_flash_log = [&] {
    for (const fs::path& dir : scratch()) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.is_regular_file(ec) && e.file_size(ec) > 0) return true;
      }
    }
    return false;
  };
  Running dump = home.start(at(*sim, {"--jsonl", "logs", "dump", "-o", out.string()}));
  ASSERT_TRUE(testkit::wait_until(partial_flash_log, std::chrono::seconds(20), std::chrono::milliseconds(10)))
      << dump.err();
  const auto pressed = std::chrono::steady_clock::now();
  dump.signal(SIGINT);
  EXPECT_EQ(dump.wait(), 130) << dump.err();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(5)) << "the read stops between chunks";
  EXPECT_TRUE(scratch().empty());
  EXPECT_NE(dump.err().find("logs dump interrupted while dumping 127.0.0.1:"), std::string::npos) << dump.err();
  EXPECT_NE(dump.err().find("left undone: the flash log of ZH2K0092; written: " + out.string() + "/ZH2K0092_"),
            std::string::npos)
      << dump.err();
  EXPECT_EQ(dump.out(), "") << "no report of a dump that did not finish";

  // The session was closed: the next dump is accepted at once (the hand grants 1 s heartbeats, many missed).
  ASSERT_EQ((*log)->apply("clear"), "ok");
  const Outcome again = home.run(at(*sim, {"--jsonl", "logs", "dump", "-o", out.string()}));
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err.find("Session already exists"), std::string::npos) << again.err;
  EXPECT_TRUE(scratch().empty());
}

}  // namespace
}  // namespace logs_dump_test
}  // namespace zarn::e2e
