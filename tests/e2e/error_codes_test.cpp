// error_codes.log as a user finds it after a `zarn sub` against a glove whose health codes change meanwhile.
#include <gtest/gtest.h>

#include <chrono>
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

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for_text(const std::filesystem::path& p, std::string_view text) {
  return testkit::wait_until([&] { return slurp(p).find(text) != std::string::npos; }, 10s, 20ms);
}

TEST(ErrorCodes, TheLogOfAGloveWhoseCodeComesAndGoes) {
  auto sim = start_sim(sim::DeviceType::Glove, "ZG1K0931");
  ASSERT_TRUE(sim);
  core::schemas::HmsErrorHistory history;
  history.entries.push_back({20, 0x0102, false, 2, 5'000'000, 6'000'000, 7'000'000});
  ASSERT_TRUE(sim::add_health_codes(sim->model(), 5, postcard(history)));
  ZarnHome home;
  const auto log = home.home() / ".zarn" / "logs" / "error_codes.log";

  Outcome sub;
  std::thread run([&] { sub = home.run(at(*sim, {"sub", "sim/ticks", "--count", "6000"})); });
  EXPECT_TRUE(wait_for_text(log, "state=history"));
  core::schemas::HmsCodesFrame frame;
  frame.codes = {{20, 0x0102}};
  ASSERT_TRUE(sim::set_health_codes(sim->model(), postcard(frame)));
  EXPECT_TRUE(wait_for_text(log, "state=active"));
  ASSERT_TRUE(sim::set_health_codes(sim->model(), postcard(core::schemas::HmsCodesFrame{})));
  EXPECT_TRUE(wait_for_text(log, "state=cleared"));
  run.join();
  EXPECT_EQ(sub.code, 0) << sub.err;

  std::istringstream lines(slurp(log));
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 4u) << slurp(log);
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
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[20], ' ');
    const std::string level = line.substr(21, 5);
    if (!expected[i].first.empty()) EXPECT_EQ(level, expected[i].first);
    else EXPECT_TRUE(level == "WARN " || level == "ERROR") << "the catalog's level";
    EXPECT_EQ(line.substr(26, 11), " zarn_sdk] ");
    EXPECT_TRUE(line.substr(37).starts_with(expected[i].second));
  }
}

}  // namespace
}  // namespace error_codes_test
}  // namespace zarn::e2e
