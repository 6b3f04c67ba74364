// `zarn logs dump` against a simulated ZH2, as a user runs it.
#include <gtest/gtest.h>

#include <array>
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

}  // namespace
}  // namespace logs_dump_test
}  // namespace zarn::e2e
