// The Zenoh route of the binary's scan, with its real broadcast scan between network namespaces: run by
// tests/netns/with-devices.sh (see CMakeLists.txt) with one ZH2 hand "ZH2K0011" on UDP port 7001. Beside the
// host commands, in their namespace, this test plays a hand that speaks the publish/subscribe layer itself.
// Skipped anywhere else.
#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>
#include <sstream>
#include <thread>

#include "zarn/client/zenoh/session.hpp"
#include "zarn/sim/simulator.hpp"
#include "zarn/sim/zenoh_device.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace zenoh_netns_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace zn = client::zenoh;

class ZenohNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::istringstream in(std::getenv("ZARN_NETNS_DEVICE_IPS") != nullptr ? std::getenv("ZARN_NETNS_DEVICE_IPS") : "");
    for (std::string w; in >> w;) ips_.push_back(w);
    if (ips_.size() != 1) GTEST_SKIP() << "run by tests/netns/with-devices.sh";
    home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
    home_.set_env("NO_COLOR", "1");
    // This process's sessions meet the binary's in the home's rendezvous directory.
    setenv("XDG_RUNTIME_DIR", (home_.root() / "run").c_str(), 1);
  }

  // Whether some session of the home answers for the device's token.
  static bool token_present(const std::string& key) {
    auto s = zn::Session::open({});
    if (!s) return false;
    auto replies = s->liveliness_get("zarn/" + key + "/@alive");
    const bool found = replies && replies->blocking_recv().has_value();
    s->close();
    return found;
  }

  std::vector<Json> rows_of(const std::string& out, const std::string& sn) const {
    std::vector<Json> rows;
    const Json doc = Json::parse(out);
    for (const auto& r : doc["devices"]) {
      if (r["sn"] == sn) rows.push_back(r);
    }
    return rows;
  }

  std::vector<std::string> ips_;
  ZarnHome home_;
};

TEST_F(ZenohNetns, AHeldDeviceIsListedOnceByItsDirectRecord) {
  Running holder = home_.start({"sub", "sim/ticks", "--address", ips_[0] + ":7001"});
  ASSERT_TRUE(holder.wait_for_err("subscribed to 'sim/ticks'", 10s)) << holder.err();
  bool shared = false;
  for (int i = 0; i < 100 && !(shared = token_present("ZH2K0011")); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(shared) << "the holder shares the device";

  const Outcome r = home_.run({"devices", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto rows = rows_of(r.out, "ZH2K0011");
  ASSERT_EQ(rows.size(), 1u) << r.out;
  EXPECT_EQ(rows[0]["transport"], "Udp") << r.out;
  EXPECT_EQ(rows[0]["address"], ips_[0] + ":7001") << r.out;
  holder.signal(SIGINT);
  EXPECT_EQ(holder.wait(), 0) << holder.err();
}

TEST_F(ZenohNetns, AZenohSpeakingDeviceIsReachedThroughItsTokenAndTakesASet) {
  sim::SimOptions o;
  o.identity.sn = "ZH2K0012";
  o.identity.firmware = {2, 6, 9};
  auto simulator = sim::Simulator::start(std::move(o));
  ASSERT_TRUE(simulator) << simulator.error().message();
  sim::ZenohDeviceOptions z;
  z.scouting = true;  // found by the binary's scan through its token
  auto device = sim::ZenohDevice::start((*simulator)->model(), z);
  ASSERT_TRUE(device) << device.error();

  const Outcome set = home_.run({"set", "sim/counter", "42", "--sn", "ZH2K0012"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_GE((*device)->counts().sets, 1u) << "the device took it";
  const Outcome got = home_.run({"--json", "get", "sim/counter", "--sn", "ZH2K0012"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_NE(got.out.find("42"), std::string::npos) << got.out;
  EXPECT_GE((*device)->counts().gets, 1u);
}

}  // namespace
}  // namespace zenoh_netns_test
}  // namespace zarn::e2e
