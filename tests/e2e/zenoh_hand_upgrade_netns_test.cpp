// Upgrades and rollbacks of a hand on firmware 2.6.9 (Zenoh, port 7447 in its discovery reply), on either road, that
// stay below 2.7 and that cross it: past 2.7 the hand comes back speaking the plain protocol on its port 7001, and
// a rollback below 2.7 brings it back to Zenoh. Each row ends `ok` with the version read back, and the next `get`
// reaches the hand on the road it came back on. Every row leaves the hand on 2.6.9 again.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <sstream>
#include <zarn/nlohmann_json.hpp>

#include "netns_hand.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace zenoh_hand_upgrade_netns_test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The two roads to a hand below 2.7: the hand of the namespace, Zenoh itself on UDP; and one started here beside the
// test, speaking through a router session on loopback TCP that this user's sessions find by scouting (--zenoh-tcp
// --zenoh-scouting), whose discovery reply the scan hears on the namespace's interfaces.
struct HandRoad {
  const char* name;
  const char* sn;
  bool tcp;
};
constexpr HandRoad kRoads[] = {{"UDP road", "ZH2K0171", false}, {"TCP road", "ZH2K0181", true}};

struct Road {
  const char* transport;  // as `devices --json` lists it
  const char* port;
};
constexpr Road kZenoh{"Zenoh", "7447"};
constexpr Road kPlain{"Udp", "7001"};

class ZenohHandUpgradeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ips_ = netns_device_ips();
    if (ips_.empty()) GTEST_SKIP() << "run by tests/netns/with-devices.sh with the Zenoh hand first";
    home_.set_env("NO_COLOR", "1");
    home_.set_env("ZARN_TELEMETRY_DISABLE", "1");
  }

  // The TCP road's hand, while the handle lives; none for the UDP road's, which the namespace runs.
  std::optional<Running> bring(const HandRoad& road) const {
    if (!road.tcp) return std::nullopt;
    std::optional<Running> hand(home_.start_program(
        {ZARN_SIM, "--type", "zh2", "--sn", road.sn, "--zenoh-tcp", "--zenoh-scouting", "--bind", "0.0.0.0",
         "--discovery-port", "50000", "--upgrade", "on", "--upgrade", "rebooting-ms=100", "--upgrade", "reboot-ms=300",
         "--upgrade", "slave-step-ms=5", "--upgrade", "node-offline-ms=100", "--upgrade", "health-settle-ms=100"},
        "tcp-hand"));
    EXPECT_TRUE(hand->wait_for_out("ready", 30s)) << hand->err();
    return hand;
  }

  // The catalog of tools/zarn-release-server with one ZH2 package, pointed at by the home's environment.
  Running serve_catalog(const std::string& version) {
    Running server = home_.start_program({ZARN_RELEASE_SERVER, "--firmware", "zh2:" + version}, "catalog-" + version);
    EXPECT_TRUE(server.wait_for_out("ready", 30s)) << server.err();
    std::istringstream lines(server.out());
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos && line.starts_with("ZARN_")) home_.set_env(line.substr(0, eq), line.substr(eq + 1));
    }
    return server;
  }

  // The row of an upgrade (its first device) or of a rollback.
  static Json row_of(const Outcome& r, bool rollback) {
    const Json doc = Json::parse(r.out, nullptr, false);
    if (doc.is_discarded()) return Json();
    return rollback ? doc : doc["devices"][0];
  }

  // The hand is listed on the road, and a `get` reaches it there with the version it reports.
  void expect_on(const char* sn, const Road& road, const std::string& version) const {
    const Outcome listed = home_.run({"devices", "--json"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    bool found = false;
    const Json doc = Json::parse(listed.out);
    for (const auto& d : doc["devices"]) {
      if (d["sn"] != sn) continue;
      found = true;
      EXPECT_EQ(d["transport"], road.transport) << d;
      EXPECT_TRUE(d["address"].get<std::string>().ends_with(std::string(":") + road.port)) << d;
    }
    EXPECT_TRUE(found) << listed.out;
    const Outcome got = home_.run({"--json", "get", "firmware_version", "--sn", sn});
    ASSERT_EQ(got.code, 0) << got.err;
    EXPECT_NE(got.out.find(version), std::string::npos) << got.out;
  }

  void expect_ok(const Outcome& r, bool rollback, const std::string& before, const std::string& after) const {
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const Json row = row_of(r, rollback);
    EXPECT_EQ(row["status"], "ok") << r.out;
    EXPECT_NE(row["firmware_before"].dump().find(before), std::string::npos) << row;
    EXPECT_NE(row["firmware_after"].dump().find(after), std::string::npos) << row;
    // The reboot's lost links are the upgrade's own business, not the terminal's.
    for (const char* quiet : {"Bridge down", "Bridge still down", "Transport recv error"}) {
      EXPECT_EQ(r.err.find(quiet), std::string::npos) << quiet << " in " << r.err;
    }
  }

  Outcome rollback(const char* sn) const { return home_.run({"--jsonl", "upgrade", "rollback", "-y", "--sn", sn}); }

  std::vector<std::string> ips_;
  ZarnHome home_;
};

// Upgrade and rollback by file, {below 2.7, across it} x {UDP road, TCP road}; then the same from the catalog.
TEST_F(ZenohHandUpgradeNetns, ByFileAndRollbackBelowAndAcross27) {
  struct Row {
    std::array<std::uint8_t, 3> image;
    const char* version;
    Road after;
  };
  for (const HandRoad& road : kRoads) {
    const auto hand = bring(road);
    for (const Row& r : {Row{{2, 6, 12}, "2.6.12", kZenoh}, Row{{2, 8, 1}, "2.8.1", kPlain}}) {
      SCOPED_TRACE(std::string(road.name) + " " + r.version);
      expect_on(road.sn, kZenoh, "2.6.9");
      expect_ok(home_.run({"--jsonl", "upgrade", "-y", "--file", write_zh2_image(home_.root(), r.image), "--sn", road.sn}), false,
                "2.6.9", r.version);
      expect_on(road.sn, r.after, r.version);
      expect_ok(rollback(road.sn), true, r.version, "2.6.9");
      expect_on(road.sn, kZenoh, "2.6.9");
    }
  }
}

TEST_F(ZenohHandUpgradeNetns, FromTheCatalogBelowAndAcross27) {
  struct Row {
    const char* version;
    Road after;
  };
  for (const HandRoad& road : kRoads) {
    const auto hand = bring(road);
    for (const Row& r : {Row{"2.6.12", kZenoh}, Row{"2.8.1", kPlain}}) {
      SCOPED_TRACE(std::string(road.name) + " " + r.version);
      Running server = serve_catalog(r.version);
      expect_ok(home_.run({"--jsonl", "upgrade", "-y", "--sn", road.sn}), false, "2.6.9", r.version);
      expect_on(road.sn, r.after, r.version);
      expect_ok(rollback(road.sn), true, r.version, "2.6.9");
      expect_on(road.sn, kZenoh, "2.6.9");
      server.signal(SIGTERM);
      (void)server.wait();
    }
  }
}

}  // namespace
}  // namespace zenoh_hand_upgrade_netns_test
}  // namespace zarn::e2e
