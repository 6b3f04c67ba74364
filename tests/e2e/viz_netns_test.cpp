// `zarn viz` as a user runs it, against simulated devices in network namespaces of their own, found by the real
// broadcast scan: run by tests/netns/with-devices.sh (see CMakeLists.txt) with a ZH2 hand with fingertips
// "ZH2K0021", a ZH1 hand "ZH1K0022" and a left glove "ZG1J0023". Skipped anywhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <zarn/nlohmann_json.hpp>
#include <sstream>

#include "viewer_url.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace viz_netns_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class VizNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZARN_NETNS_DEVICE_IPS") == nullptr) GTEST_SKIP() << "run by tests/netns/with-devices.sh";
    home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
    home_.set_env("NO_COLOR", "1");
  }

  // Waits until the run's standard output holds one whole line: the start-up report.
  static std::optional<Json> report_of(const Running& run) {
    for (int i = 0; i < 300; ++i) {
      const std::string out = run.out();
      if (const auto nl = out.find('\n'); nl != std::string::npos) return Json::parse(out.substr(0, nl));
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  static std::string data_url_of(const Json& report) {
    std::string url = viewer_data_url(report);
    EXPECT_FALSE(url.empty()) << report;
    return url;
  }

  ZarnHome home_;
};

TEST_F(VizNetns, AZh1IsRefusedByName) {
  const Outcome r = home_.run({"--jsonl", "viz", "--sn", "ZH1K0022", "--no-open"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("ZH1K0022 is zarn_hand; zarn viz supports zarn_hand_2 and zarn_glove"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("ZH1K0022"), std::string::npos) << r.out;
}

TEST_F(VizNetns, TwoSupportedDevicesInJsonModeNeedSn) {
  const Outcome r = home_.run({"--json", "viz", "--no-open"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("specify one with `--sn <SN>`"), std::string::npos) << r.err;
}

// Each device kind: one report line on standard output, the page served at its address, and Ctrl+C ending the
// run with success and nothing more on standard output.
TEST_F(VizNetns, ReportsOneLineServesThePageAndEndsOnCtrlC) {
  struct Case {
    std::string sn;
    std::string handedness;
  };
  for (const Case& c : {Case{"ZH2K0021", "right"}, Case{"ZG1J0023", "left"}}) {
    Running run = home_.start({"--jsonl", "viz", "--sn", c.sn, "--no-open"});
    const auto report = report_of(run);
    ASSERT_TRUE(report) << c.sn << ": " << run.err();
    EXPECT_EQ((*report)["status"], "running") << *report;
    EXPECT_EQ((*report)["device"], Json({{"sn", c.sn}, {"handedness", c.handedness}})) << *report;
    const std::string url = (*report)["viewer"]["url"];
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_EQ((*report)["viewer"]["lan"], false);
    const Outcome page = home_.shell("curl -s --max-time 5 '" + url + "'");
    EXPECT_NE(page.out.find("<title>Zarn Visualization</title>"), std::string::npos) << page.out.substr(0, 300);
    ASSERT_TRUE(run.wait_for_err("Press Ctrl+C to stop.", 5s)) << run.err();
    std::this_thread::sleep_for(1s);  // a second of live frames
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 0) << c.sn << ": " << run.err();
    const std::string out = run.out();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

TEST_F(VizNetns, BindingANonLoopbackAddressWarnsAndReportsLan) {
  // The namespace is the test's own: the address goes on its loopback interface.
  const Outcome added = home_.shell("ip addr add 192.168.1.10/32 dev lo 2>/dev/null || ip addr show dev lo | grep -q 192.168.1.10");
  ASSERT_EQ(added.code, 0) << added.err;
  Running run = home_.start({"--jsonl", "viz", "--sn", "ZH2K0021", "--no-open", "--no-zero", "--bind", "192.168.1.10"});
  const auto report = report_of(run);
  ASSERT_TRUE(report) << run.err();
  EXPECT_EQ((*report)["viewer"]["lan"], true) << *report;
  EXPECT_TRUE(std::string((*report)["viewer"]["url"]).starts_with("http://192.168.1.10:")) << *report;
  ASSERT_TRUE(run.wait_for_err("Press Ctrl+C to stop.", 5s)) << run.err();
  EXPECT_NE(run.err().find("warning: LAN access has no authentication or TLS; use a trusted network only."),
            std::string::npos)
      << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0) << run.err();
}

// The live stream seen from outside: the data URL streams, echoes a loopback origin, gives a foreign one no CORS
// header and refuses POST.
TEST_F(VizNetns, TheDataStreamAnswersCurlWithItsCorsRules) {
  Running run = home_.start({"--jsonl", "viz", "--sn", "ZG1J0023", "--no-open"});
  const auto report = report_of(run);
  ASSERT_TRUE(report) << run.err();
  const std::string data = data_url_of(*report);
  const Outcome bytes = home_.shell("curl -sN --max-time 3 '" + data + "' | wc -c");
  EXPECT_GT(std::stoll(bytes.out), 1000) << "the stream sends its scene and frames";
  const Outcome echoed = home_.shell("curl -s --max-time 2 -o /dev/null -D - -H 'Origin: http://127.0.0.1:1' '" + data + "'");
  EXPECT_NE(echoed.out.find("Access-Control-Allow-Origin: http://127.0.0.1:1"), std::string::npos) << echoed.out;
  const Outcome foreign = home_.shell("curl -s --max-time 2 -o /dev/null -D - -H 'Origin: http://example.com' '" + data + "'");
  EXPECT_EQ(foreign.out.find("Access-Control-Allow-Origin"), std::string::npos) << foreign.out;
  const Outcome post = home_.shell("curl -s --max-time 2 -o /dev/null -w '%{http_code}' -X POST '" + data + "'");
  EXPECT_EQ(post.out, "405");
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0) << run.err();
}

// The hand's stream read by a reader written from the format's description alone: the recording, the layout
// transmission, the hand scene's static entities, then timed messages whose sensor time rises.
TEST_F(VizNetns, TheHandStreamIsTheLayoutThenTheStaticSceneThenRisingSensorTime) {
  Running run = home_.start({"--jsonl", "viz", "--sn", "ZH2K0021", "--no-open", "--no-zero"});
  const auto report = report_of(run);
  ASSERT_TRUE(report) << run.err();
  ASSERT_TRUE(run.wait_for_err("Press Ctrl+C to stop.", 5s)) << run.err();
  const Outcome read = home_.shell("curl -sN --max-time 3 '" + data_url_of(*report) + "' | python3 " +
                                   std::string(ZARN_E2E_TOOLS_DIR) + "/velna_stream.py sensor_time");
  ASSERT_EQ(read.code, 0) << read.err;
  const Json got = Json::parse(read.out);
  const std::vector<std::string> kinds = got["kinds"];
  ASSERT_GT(kinds.size(), 20u) << read.out.substr(0, 500);
  EXPECT_EQ(kinds[0], "recording");
  EXPECT_EQ(kinds[1], "layout");
  const auto activate = std::find(kinds.begin(), kinds.end(), "activate");
  ASSERT_NE(activate, kinds.end());
  EXPECT_TRUE(std::all_of(kinds.begin() + 1, activate, [](const std::string& k) { return k == "layout"; }));
  const std::vector<std::string> statics = got["static_before_timed"];
  EXPECT_NE(std::find(statics.begin(), statics.end(), "viz/hand/model/visual_00"), statics.end()) << read.out.substr(0, 800);
  const std::vector<std::int64_t> times = got["times"];
  ASSERT_GT(times.size(), 10u);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_GT(times.back(), times.front());
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0) << run.err();
}

// --lan: the viewer takes the private address of the default route, which the test gives the namespace through
// the first device's veth.
TEST_F(VizNetns, LanServesOnThePrivateAddressOfTheDefaultRoute) {
  std::istringstream ips(std::getenv("ZARN_NETNS_HOST_IPS"));
  std::string host_ip;
  ips >> host_ip;
  const std::string via = host_ip.substr(0, host_ip.rfind('.')) + ".2";
  const Outcome routed = home_.shell("ip route replace default via " + via);
  ASSERT_EQ(routed.code, 0) << routed.err;
  Running run = home_.start({"--jsonl", "viz", "--sn", "ZG1J0023", "--no-open", "--lan"});
  const auto report = report_of(run);
  ASSERT_TRUE(report) << run.err();
  EXPECT_EQ((*report)["viewer"]["lan"], true) << *report;
  const std::string url = (*report)["viewer"]["url"];
  EXPECT_TRUE(url.starts_with("http://" + host_ip + ":")) << url << " (host " << host_ip << ")";
  const Outcome page = home_.shell("curl -s --max-time 5 '" + url + "'");
  EXPECT_NE(page.out.find("<title>Zarn Visualization</title>"), std::string::npos) << page.out.substr(0, 300);
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0) << run.err();
  (void)home_.shell("ip route del default");
}

}  // namespace
}  // namespace viz_netns_test
}  // namespace zarn::e2e
