// error_codes.log as a user finds it after a `zarn sub` against a glove whose health codes change meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim_process.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/device_info.hpp"
#include "zarn/sim/device_model.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace error_codes_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;

template <class T>
std::vector<std::uint8_t> postcard(const T& v) {
  std::vector<std::uint8_t> out;
  core::serialize_postcard(v, out);
  return out;
}

// A file that does not exist yet reads as an empty string, not as an error, so the log can be
// polled before `zarn sub` has created it.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rereads the whole file every 20 ms and returns false after 10 s. The text may stand anywhere in
// the file, earlier lines included, so a caller has to await something that no previous step has
// already logged.
bool wait_for_text(const std::filesystem::path& p, std::string_view text) {
  return testkit::wait_until([&] { return slurp(p).find(text) != std::string::npos; }, 10s, 20ms);
}

TEST(ErrorCodes, TheLogOfAGloveWhoseCodeComesAndGoes) {
  auto sim = start_sim(sim::DeviceType::Glove, "ZG1K0931");
  ASSERT_TRUE(sim);
  core::schemas::HmsErrorHistory history;
  // Component 20 with code 0x0102 is what the log shows as 11-20-0102. The entry is inactive with
  // a count of 2, and its times are in microseconds: 5, 6 and 7 s.
  history.entries.push_back({20, 0x0102, false, 2, 5'000'000, 6'000'000, 7'000'000});
  ASSERT_TRUE(sim::add_health_codes(sim->model(), 5, postcard(history)));
  ZarnHome home;
  const auto log = home.home() / ".zarn" / "logs" / "error_codes.log";

  Outcome sub;
  // home.run blocks until the command ends, so it gets a thread of its own while this one changes
  // the device's codes. `sub` is written by that thread and may be read only after the join.
  std::thread run([&] { sub = home.run(at(*sim, {"sub", "sim/ticks", "--count", "6000"})); });
  // Each state is awaited before the next frame is set. Frames set back to back might replace one
  // another before the subscriber sees them, and the log would lack a line that `expected` lists.
  EXPECT_TRUE(wait_for_text(log, "state=history"));
  core::schemas::HmsCodesFrame frame;
  frame.codes = {{20, 0x0102}};
  ASSERT_TRUE(sim::set_health_codes(sim->model(), postcard(frame)));
  EXPECT_TRUE(wait_for_text(log, "state=active"));
  // A frame without codes is how the device reports that the fault has gone; it makes the log
  // write state=cleared for the code listed before.
  ASSERT_TRUE(sim::set_health_codes(sim->model(), postcard(core::schemas::HmsCodesFrame{})));
  EXPECT_TRUE(wait_for_text(log, "state=cleared"));
  run.join();
  EXPECT_EQ(sub.code, 0) << sub.err;

  std::istringstream lines(slurp(log));
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // Fatal on purpose: the loop below indexes `expected`, which has four entries, by the position
  // in `got`.
  ASSERT_EQ(got.size(), 4u) << slurp(log);
  // The level, padded to five characters, and the start of the message. An empty level stands for
  // the one the catalog assigns, accepted as WARN or ERROR. Messages are cut at "(" so that the
  // description after it is not pinned.
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"INFO ", "ZG1K0931 error-code stream attached power_on_s=0 fault_free_sec=0 last_fall_s=0"},
      {"INFO ", "ZG1K0931 EMF_RX_THUMB state=history error=11-20-0102("},
      {"", "ZG1K0931 EMF_RX_THUMB state=active error=11-20-0102("},
      {"INFO ", "ZG1K0931 EMF_RX_THUMB state=cleared error=11-20-0102("}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& line = got[i];
    SCOPED_TRACE(line);
    // "[YYYY-MM-DDTHH:MM:SS LEVEL zarn_sdk] ..."
    ASSERT_GT(line.size(), 38u);
    // Fixed columns: '[' at 0, the 19-character time at 1 to 19, a space at 20, the level at 21 to
    // 25, " zarn_sdk] " at 26 to 36, and the message from 37 on.
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[20], ' ');
    const std::string level = line.substr(21, 5);
    if (!expected[i].first.empty()) EXPECT_EQ(level, expected[i].first);
    else EXPECT_TRUE(level == "WARN " || level == "ERROR") << "the catalog's level";
    EXPECT_EQ(line.substr(26, 11), " zarn_sdk] ");
    EXPECT_TRUE(line.substr(37).starts_with(expected[i].second));
  }
}

// The simulator as a process of its own, its health codes scripted from its command line: the address it serves.
struct SimBinary {
  Running process;
  std::string address;
};
// The program and the options common to these tests go in front of the caller's arguments. On
// failure it records why and returns nullopt, so the caller must still stop its own test with an
// ASSERT.
std::optional<SimBinary> start_sim_binary(const ZarnHome& home, std::vector<std::string> args) {
  args.insert(args.begin(), {ZARN_SIM_BINARY, "--discovery-port", "0", "--health-codes", "20"});
  Running sim = home.start_program(args, "sim");
  // The output is searched for the address only once "ready" has appeared; read earlier, it might
  // not hold the "udp " line yet.
  if (!sim.wait_for_out("ready\n", 10s)) {
    ADD_FAILURE() << sim.err();
    return std::nullopt;
  }
  std::istringstream lines(sim.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("udp ")) return SimBinary{std::move(sim), line.substr(4)};
  }
  ADD_FAILURE() << sim.out();
  return std::nullopt;
}

// What a run of `zarn sub` against the scripted device leaves: error_codes.log and the warnings on stderr.
struct Logged {
  std::string log, err;
};
// Subscribes until each awaited text is in the log, then interrupts the run. A text that never
// comes is a failure that does not end the helper, so the command is still stopped and its output
// returned for the caller's messages.
Logged log_of_a_sub(ZarnHome& home, const SimBinary& sim, const std::vector<std::string_view>& awaited) {
  const auto log = home.home() / ".zarn" / "logs" / "error_codes.log";
  // The count is far above what the test needs, so that the SIGINT below is meant to end the run,
  // not the last tick.
  Running sub = home.start({"sub", "sim/ticks", "--count", "100000", "--address", sim.address});
  for (std::string_view text : awaited) EXPECT_TRUE(wait_for_text(log, text)) << text << "\n" << slurp(log);
  sub.signal(SIGINT);
  // Waiting for the exit comes before reading the log and standard error, so both include what the
  // command writes while it shuts down.
  sub.wait();
  return {slurp(log), sub.err()};
}

// The error history a glove holds and the table-full count of its frames, scripted on the simulator's command line.
TEST(ErrorCodes, AGlovesScriptedHistoryAndFullTable) {
  ZarnHome home;
  auto sim = start_sim_binary(home, {"--type", "zg1", "--sn", "ZG1K0932", "--hms-history",
                                     "overflow=2;component=20,code=0x0102,count=2,first_active_us=5000000,"
                                     "last_active_us=6000000,last_cleared_us=0",
                                     "--hms-frame", "component=20,code=0x0102,missed=3"});
  ASSERT_TRUE(sim);
  const Logged got = log_of_a_sub(home, *sim, {"state=history", "state=active"});
  EXPECT_NE(got.log.find("ZG1K0932 EMF_RX_THUMB state=history error=11-20-0102("), std::string::npos) << got.log;
  EXPECT_NE(got.log.find("component_id=20 active=false count=2 "), std::string::npos) << got.log;
  // The scripted last_cleared_us=0 means never cleared, and is logged as "none" instead of as a
  // time.
  EXPECT_NE(got.log.find(" last_cleared=none"), std::string::npos) << got.log;
  // The 2 is the history's overflow=2; the 3 in the next message is the frame's missed=3.
  EXPECT_NE(got.err.find("ZG1K0932 error history full, 2 activations of further codes were not summarized"),
            std::string::npos)
      << got.err;
  EXPECT_NE(got.err.find("ZG1K0932 3 error activations in the last second were not recorded, device error table full"),
            std::string::npos)
      << got.err;
}

// A ZH2's codes before power-off, its missed counts, and a truncated component whose lower codes stay active.
TEST(ErrorCodes, AHandsBeforePowerOffMissedAndTruncatedCodes) {
  ZarnHome home;
  // Three frames in turn: the first lists 0x7f10 and 0x7f20 on component 5, the second only 0x7f30
  // with component 5 marked truncated, and the third no code at all, which clears everything. The
  // pair 10:0x7f01 is component and code, logged as 01-10-7F01.
  auto sim = start_sim_binary(
      home, {"--type", "zh2", "--sn", "ZH2K0932", "--hms-frame",
             "component=5,code=0x7f10,component=5,code=0x7f20,before_power_off=10:0x7f01,before_power_off_missed=1,"
             "missed=2",
             "--hms-frame", "component=5,code=0x7f30,truncated=5", "--hms-frame", "power_on_s=9"});
  ASSERT_TRUE(sim);
  const Logged got = log_of_a_sub(home, *sim, {"state=active_before_power_off", "01-05-7F30", "state=cleared"});
  EXPECT_NE(got.log.find("state=active_before_power_off error=01-10-7F01("), std::string::npos) << got.log;
  EXPECT_NE(got.err.find("ZH2K0932 1 more codes were active before power-off but could not be kept"), std::string::npos)
      << got.err;
  EXPECT_NE(got.err.find("ZH2K0932 2 more error activations in the last second were not listed"), std::string::npos)
      << got.err;
  // 0x7F10 and 0x7F20 left the truncated second frame below its lowest code: still active there, cleared with the
  // third frame, after 0x7F30 came.
  const auto at = [&](std::string_view text) { return got.log.find(text); };
  const std::size_t third = at("state=active error=01-05-7F30(");
  ASSERT_NE(third, std::string::npos) << got.log;
  for (std::string_view code : {"01-05-7F10(", "01-05-7F20("}) {
    const std::size_t cleared = at("state=cleared error=" + std::string(code));
    // Needed before the comparison: npos is the largest value, so a missing line would pass as
    // coming after `third`.
    ASSERT_NE(cleared, std::string::npos) << code << "\n" << got.log;
    EXPECT_GT(cleared, third) << code << "\n" << got.log;
  }
}

}  // namespace
}  // namespace error_codes_test
}  // namespace zarn::e2e
