// The built program with a short device budget against a device stuck in its upgrade: the report shows the
// deadline row, and the program ends soon after it while the flash it gave up on still runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <zarn/nlohmann_json.hpp>

#include "zarn/sim/firmware.hpp"
#include "zarn/sim/firmware_image.hpp"
#include "zarn/sim/simulator.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e::upgrade_deadline {
namespace upgrade_deadline_test {  // its own names in the unity unit it shares
namespace {

TEST(UpgradeDeadline, TheProgramExitsSoonAfterTheReport) {
  sim::SimOptions o;
  o.identity.type = sim::DeviceType::Glove;
  o.identity.sn = "ZG1J0077";
  auto s = sim::Simulator::start(std::move(o));
  ASSERT_TRUE(s) << s.error().message();
  auto side = sim::fit_firmware(**s);
  ASSERT_TRUE(side.has_value());
  for (const char* sw : {"erase-ms=20", "write-ms=40", "stuck-upgrading"}) ASSERT_EQ((*side)->apply(sw), "ok") << sw;

  ZarnHome home;
  home.set_env("ZARN_NO_UPDATE_CHECK", "1");
  home.set_env("ZARN_TELEMETRY_DISABLE", "1");
  home.set_env("ZARN_TEST_DEVICE_BUDGET_MS", "2000");
  const auto image = sim::make_firmware_image(sim::DeviceType::Glove, {0, 13, 0}, 2801);
  ASSERT_TRUE(image.has_value());
  const auto path = home.root() / "fw.bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image->data()), static_cast<std::streamsize>(image->size()));

  auto run = home.start({"--jsonl", "upgrade", "-y", "--file", path.string(), "--address", (*s)->udp_address()});
  ASSERT_TRUE(run.wait_for_out("\n", std::chrono::seconds(120))) << run.err();
  const auto reported = std::chrono::steady_clock::now();
  const int code = run.wait();
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(code, 1) << run.err();
  EXPECT_LT(ended - reported, std::chrono::milliseconds(1500));
  const auto report = nlohmann::ordered_json::parse(run.out(), nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out();
  const auto& row = report["devices"][0];
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["error"], "upgrade did not finish in time; the device may be stuck or unreachable");
  for (const char* key : {"sn", "status", "firmware_before", "firmware_expected", "firmware_after", "duration_s", "note",
                          "error"}) {
    EXPECT_TRUE(row.contains(key)) << key;
  }
  // An outside reader takes the output line by line.
  const auto lines = home.root() / "out.jsonl";
  std::ofstream(lines) << run.out();
  const std::string jq = "jq -e '.devices[] | [\"sn\",\"status\",\"firmware_before\",\"firmware_expected\","
                         "\"firmware_after\",\"duration_s\",\"note\",\"error\"] as $k | [$k[] as $x | has($x)] | "
                         "all' '" + lines.string() + "' >/dev/null";
  EXPECT_EQ(std::system(jq.c_str()), 0) << run.out();
  EXPECT_EQ((*side)->master().versions[(*side)->master().active], (std::array<std::uint8_t, 3>{2, 8, 0}));
}

}  // namespace
}  // namespace upgrade_deadline_test
}  // namespace zarn::e2e::upgrade_deadline
