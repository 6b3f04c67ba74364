// `zarn sub` against the simulator: frame counts in the three output modes, undecodable frames, Ctrl+C and a
// device that goes away.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>

#include <zarn/nlohmann_json.hpp>

#include "sim_process.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace sub_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;

std::string golden(const std::string& name) { return read_file(std::string(ZARN_E2E_GOLDEN_DIR) + "/" + name); }

void check_golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(ZARN_E2E_GOLDEN_DIR) + "/" + name;
  if (const char* update = std::getenv("ZARN_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
    std::ofstream(path) << text;
  }
  EXPECT_EQ(text, golden(name)) << name;
}

std::vector<std::string> with_mode(const char* mode, std::vector<std::string> args) {
  if (*mode != '\0') args.insert(args.begin(), mode);
  return args;
}

// Each line of a JSON Lines output, parsed.
std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

const std::pair<const char*, const char*> kModes[] = {{"", "human"}, {"--json", "json"}, {"--jsonl", "jsonl"}};

TEST(Sub, CountsInTheThreeModesAreByteExact) {
  auto sim = start_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(sim);
  ZarnHome home;
  for (const auto& [flag, name] : kModes) {
    for (const char* count : {"0", "3"}) {
      SCOPED_TRACE(std::string(name) + " --count " + count);
      // Every frame of sim/level is the same: the output cannot depend on which frame came first.
      const Outcome r = home.run(at(*sim, with_mode(flag, {"sub", "sim/level", "--count", count})));
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "subscribed to 'sim/level' (Ctrl+C to stop)\n");
      if (std::string(count) == "0") {
        EXPECT_EQ(r.out, "");
      } else {
        check_golden(std::string("sub_level_3.") + name, r.out);
      }
    }
  }
}

TEST(Sub, FramesThatDoNotDecodeArePrintedCountedAndSummarised) {
  auto sim = start_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(sim);
  ZarnHome home;
  const Outcome r = home.run(at(*sim, {"--jsonl", "sub", "sim/garbled", "--count", "10"}));
  EXPECT_EQ(r.code, 0) << r.err;
  std::string nulls;
  for (int i = 0; i < 10; ++i) nulls += "null\n";
  EXPECT_EQ(r.out, nulls);
  check_golden("sub_garbled_10.stderr", r.err);
}

TEST(Sub, CtrlCEndsTheRunWithExitZero) {
  auto sim = start_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(sim);
  ZarnHome home;
  Running run = home.start(at(*sim, {"--jsonl", "sub", "sim/ticks"}));
  ASSERT_TRUE(run.wait_for_err("(Ctrl+C to stop)", 20s)) << run.err();
  std::this_thread::sleep_for(200ms);
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_TRUE(run.err().ends_with("\ninterrupted, disconnecting...\n")) << run.err();
  // Every line printed is a frame, the device's counter without a gap.
  std::istringstream lines(run.out());
  std::optional<std::uint64_t> last;
  std::size_t printed = 0;
  for (std::string line; std::getline(lines, line); ++printed) {
    const std::uint64_t tick = std::stoull(line);
    if (last) {
      ASSERT_EQ(tick, *last + 1) << "after " << printed << " frames";
    }
    last = tick;
  }
  EXPECT_GT(printed, 0u);
}

TEST(Sub, AReaderThatGoesAwayEndsTheRun) {
  auto sim = start_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(sim);
  ZarnHome home;
  // Without a count the run would go on for ever if it did not notice.
  const Outcome r = home.shell("\"$ZARN\" --jsonl sub sim/ticks --address " + sim->udp_address() +
                               " | head -n 2 > /dev/null; exit \"${PIPESTATUS[0]}\"");
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Sub, ADeviceThatGoesAwayEndsTheStreamWithAnError) {
  auto sim = start_sim(sim::DeviceType::Zh2, {}, kShortGrantMs);  // its loss is waited for
  ASSERT_TRUE(sim);
  ZarnHome home;
  Running run = home.start(at(*sim, {"--jsonl", "sub", "sim/ticks", "--count", "100000000"}));
  ASSERT_TRUE(run.wait_for_err("(Ctrl+C to stop)", 20s)) << run.err();
  std::this_thread::sleep_for(200ms);
  sim.reset();
  EXPECT_EQ(run.wait(), 1);
  const std::string err = run.err();
  // The JSON modes report the error as a JSON object.
  EXPECT_NE(err.find("\"message\":\"stream ended after "), std::string::npos) << err;
  EXPECT_NE(err.find("/100000000 frames: Disconnected\""), std::string::npos) << err;
}

TEST(Sub, RefusedTopicsCloseTheSessionAndFail) {
  auto sim = start_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(sim);
  ZarnHome home;
  const Outcome readonly = home.run(at(*sim, {"sub", "handedness"}));
  EXPECT_EQ(readonly.code, 1);
  EXPECT_EQ(readonly.err,
            "error: 'handedness' does not support sub. Supported operations: get. Run `zarn resources` to check what "
            "each resource supports\n");
  const Outcome missing = home.run(at(*sim, {"sub", "/no/such", "--count", "1"}));
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("error: Path not found: /no/such\n")) << missing.err;
}

}  // namespace
}  // namespace sub_test
}  // namespace zarn::e2e

namespace zarn::e2e {
namespace sub_test {  // its own names in the unity unit it shares
namespace {

TEST(Sub, AGlovesFusedPalmImuHasItsOrientationFilledIn) {
  auto sim = start_sim(sim::DeviceType::Glove);
  ASSERT_TRUE(sim);
  ZarnHome home;
  const Outcome r = home.run(at(*sim, {"--jsonl", "sub", "imu_data/palm", "--count", "20"}));
  EXPECT_EQ(r.code, 0) << r.err;
  const auto lines = json_lines(r.out);
  for (const auto& j : lines) {
    SCOPED_TRACE(j.dump());
    const auto& q = j.at("orientation");
    double norm2 = 0;
    for (const char* k : {"x", "y", "z", "w"}) norm2 += q.at(k).get<double>() * q.at(k).get<double>();
    EXPECT_NEAR(norm2, 1.0, 1e-9);
    // The raw sample says "no estimate" (-1); the fused one does not.
    EXPECT_EQ(j.at("orientation_covariance").at(0).get<double>(), 0.0);
    EXPECT_GT(std::abs(j.at("linear_acceleration").at("z").get<double>()), 1.0);
  }
  EXPECT_EQ(lines.size(), 20u);
}

// Through emf_poses and hand_joint_angles: a skeleton of the wrist and four frames per finger.
TEST(Sub, AGlovesHandSkeletonHasItsTwentyOneJoints) {
  auto sim = start_sim(sim::DeviceType::Glove);
  ASSERT_TRUE(sim);
  ZarnHome home;
  const Outcome r = home.run(at(*sim, {"--jsonl", "sub", "hand_skeleton", "--count", "10"}));
  EXPECT_EQ(r.code, 0) << r.err;
  const auto lines = json_lines(r.out);
  for (const auto& j : lines) {
    const auto& joints = j.at("joints");
    ASSERT_EQ(joints.size(), 21u);
    EXPECT_EQ(joints.at(0).at("name"), "wrist");
    EXPECT_EQ(joints.at(20).at("name"), "pinky_tip");
  }
  EXPECT_EQ(lines.size(), 10u);
}

}  // namespace
}  // namespace sub_test
}  // namespace zarn::e2e
