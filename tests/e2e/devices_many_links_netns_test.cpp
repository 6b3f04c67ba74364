// `zarn devices` on a host with 20 network interfaces, devices behind a few of them: run by
// tests/netns/with-devices.sh (see CMakeLists.txt), which names the devices and their links in
// ZARN_E2E_SCAN_DEVICES ("SN@LINK ...", links counted from 1). Skipped anywhere else.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <zarn/nlohmann_json.hpp>

#include "zarn_process.hpp"

namespace zarn::e2e {
namespace devices_many_links_netns_test {  // its own names in the unity unit it shares
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> words(const char* name) {
  std::vector<std::string> out;
  const char* text = std::getenv(name);
  std::istringstream in(text != nullptr ? text : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class DevicesManyLinksNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    links_ = words("ZARN_NETNS_DEVICE_IPS");
    if (links_.size() != 20) GTEST_SKIP() << "run by tests/netns/with-devices.sh";
    for (const auto& w : words("ZARN_E2E_SCAN_DEVICES")) {
      const auto at = w.find('@');
      ASSERT_NE(at, std::string::npos) << w;
      expected_address_[w.substr(0, at)] = links_.at(std::stoul(w.substr(at + 1)) - 1) + ":7001";
    }
    ASSERT_GE(expected_address_.size(), 2u);
    home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
    home_.set_env("ZARN_TELEMETRY_DISABLE", "1");
    home_.set_env("NO_COLOR", "1");
  }

  std::vector<std::string> links_;
  std::map<std::string, std::string> expected_address_;  // serial number -> the device behind its link
  ZarnHome home_;
};

// Every interface is asked at once: the scan waits one window, not one per interface (20 x 400 ms), and each
// device is listed once with the address behind its own link.
TEST_F(DevicesManyLinksNetns, EveryDeviceOnceWithinOneWindow) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto started = std::chrono::steady_clock::now();
    const Outcome r = home_.run({"--json", "devices"});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(r.code, 0) << r.err;
    std::map<std::string, std::string> listed;
    const Json doc = Json::parse(r.out);
    for (const auto& row : doc["devices"]) {
      const std::string sn = row["sn"].get<std::string>();
      EXPECT_FALSE(listed.contains(sn)) << "listed twice: " << r.out;
      listed[sn] = row["address"].is_string() ? row["address"].get<std::string>() : row.dump();
    }
    EXPECT_EQ(listed, expected_address_) << r.out;
    // The serial scan took 8 s here; a loaded machine may add to the one window, not multiply it.
    EXPECT_LT(took, 4s) << std::chrono::duration<double>(took).count() << " s";
  }
}

}  // namespace
}  // namespace devices_many_links_netns_test
}  // namespace zarn::e2e
