// The zarn binary against two simulated devices, each in a network namespace of its own, found by its real
// broadcast scan: run by tests/netns/with-devices.sh (see CMakeLists.txt) with a ZH2 hand "ZH2K0009" and a
// left glove "ZG1J0002", both on UDP port 7001. Skipped anywhere else.
#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>
#include <sstream>

#include "zarn_process.hpp"

namespace zarn::e2e {
namespace devices_netns_test {  // its own names in the unity unit it shares
namespace {

using Json = nlohmann::ordered_json;

// Splits the variable on whitespace. An unset variable gives an empty vector, as an empty one
// does, so the null that getenv returns never reaches the stream and SetUp can skip on the count
// alone.
std::vector<std::string> device_ips() {
  std::vector<std::string> out;
  const char* text = std::getenv("ZARN_NETNS_DEVICE_IPS");
  std::istringstream in(text != nullptr ? text : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The tests read ips_ by position: ips_[0] is the hand ZH2K0009 and ips_[1] the glove ZG1J0002, so
// the order of the addresses in the variable matters as well as their number.
class DevicesNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ips_ = device_ips();
    // A skip in SetUp keeps the test body from running, which is why the tests index ips_ without
    // checking its size.
    if (ips_.size() != 2) GTEST_SKIP() << "run by tests/netns/with-devices.sh";
    home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
    home_.set_env("TERM", "xterm");
    home_.set_env("NO_COLOR", "1");
  }
  // The devices of a report, in serial-number order (the interfaces' order decides the scan order).
  static std::vector<Json> sorted_rows(const std::string& out) {
    const Json doc = Json::parse(out);
    std::vector<Json> rows(doc["devices"].begin(), doc["devices"].end());
    // 'G' sorts before 'H', so in a full report rows[0] is the glove ZG1J0002 and rows[1] the hand
    // ZH2K0009, whichever answered first.
    std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) { return a["sn"] < b["sn"]; });
    return rows;
  }

  std::vector<std::string> ips_;
  ZarnHome home_;
};

TEST_F(DevicesNetns, PingOfEveryDeviceInJsonLinesIsOneLineAndDrawsNothing) {
  const Outcome r = home_.run_on_terminal({"--jsonl", "ping"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const auto rows = sorted_rows(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  // The whole row is compared, and ordered_json keeps its keys in sequence, so an added, missing
  // or moved field fails here, not just a changed value.
  EXPECT_EQ(rows[0], Json::parse(R"({"sn":"ZG1J0002","status":"ok","firmware_version":"2.8.0",
      "device_type":"zarn_glove","transport":"Udp","device_ip":")" +
                                 ips_[1] + R"(","data_port":7001,"error":null})"));
  EXPECT_EQ(rows[1]["sn"], "ZH2K0009");
  EXPECT_EQ(rows[1]["device_type"], "zarn_hand_2");
  EXPECT_EQ(rows[1]["device_ip"], ips_[0]);
  EXPECT_EQ(r.err.find("scanning"), std::string::npos) << r.err;
  // ESC begins the terminal's control sequences, so its absence shows that no spinner was drawn
  // although the run had a terminal.
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

TEST_F(DevicesNetns, PingInHumanModeSaysItScansAndSpinsOnTheTerminal) {
  const Outcome r = home_.run_on_terminal({"ping"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("2/2 device(s) ok\n")) << r.out;
  // The terminal turns each newline into "\r\n" on standard error; standard output is matched with
  // a bare "\n" above.
  EXPECT_TRUE(r.err.starts_with("scanning devices...\r\n")) << r.err;
  EXPECT_NE(r.err.find("connecting (sn=ZH2K0009)..."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("connecting (sn=ZG1J0002)..."), std::string::npos) << r.err;
}

TEST_F(DevicesNetns, EachKindOfTarget) {
  struct Case {
    std::vector<std::string> args;
    std::string sn;
  };
  // Both spellings of handedness are covered, a full word and a single letter. The sn beside each
  // target is the one device that may answer.
  const std::vector<Case> cases = {
      {{"--sn", "ZH2K0009"}, "ZH2K0009"},
      {{"--handedness", "left"}, "ZG1J0002"},
      {{"--handedness", "R"}, "ZH2K0009"},
      {{"--address", ips_[1] + ":7001"}, "ZG1J0002"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--json", "ping"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = home_.run_on_terminal(args);
    EXPECT_EQ(r.code, 0) << c.args[1] << ": " << r.err;
    const auto rows = sorted_rows(r.out);
    // Exactly one row proves that the target narrowed the run; looking for the wanted serial
    // number alone would also accept a report of both devices.
    ASSERT_EQ(rows.size(), 1u) << r.out;
    EXPECT_EQ(rows[0]["sn"], c.sn) << c.args[1];
    EXPECT_EQ(rows[0]["status"], "ok") << c.args[1];
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no spinner in the JSON modes: " << r.err;
  }
}

TEST_F(DevicesNetns, AnAbsentSerialNumberIsAFailedRowAndExitCodeOne) {
  const Outcome r = home_.run_on_terminal({"--jsonl", "ping", "--sn", "ZH2K4242"});
  EXPECT_EQ(r.code, 1) << r.err;
  // A failed row keeps the keys of a successful one, with null for what was never learned. The
  // match stops inside the error text, leaving its remaining wording free.
  EXPECT_TRUE(r.out.starts_with(R"({"devices":[{"sn":"ZH2K4242","status":"failed","firmware_version":null,)"
                                R"("device_type":null,"transport":null,"device_ip":null,"data_port":null,)"
                                R"("error":"Device not found: no device with serial number ZH2K4242 answered )"))
      << r.out;
  // Set only after the first run. The second asks for a serial number that does exist, so its
  // failure comes from the disabled transport and not from an absent device.
  home_.set_env("ZARN_CLI_TEST_DISABLE_DEVICE_IO", "");
  const Outcome off = home_.run_on_terminal({"--jsonl", "ping", "--sn", "ZH2K0009"});
  EXPECT_EQ(off.code, 1);
  EXPECT_NE(off.out.find(R"("error":"device transport disabled for tests")"), std::string::npos) << off.out;
}

}  // namespace
}  // namespace devices_netns_test
}  // namespace zarn::e2e
