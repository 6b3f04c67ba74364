// `zarn-sim --zenoh` and `--zenoh-tcp` run as processes: what their discovery reply says, and a host connecting.

#include <gtest/gtest.h>

#include "../../../libs/client/test/zenoh/child_process.hpp"
#include "../../../libs/client/test/zenoh/session_fixture.hpp"
#include "zarn/client/discovery/udp_scan.hpp"
#include "zarn/client/manager/zenoh_connect.hpp"

namespace zarn::sim {
namespace {

using namespace std::chrono_literals;
namespace zn = client::zenoh;

// The start-up lines up to "ready", keyed by their first word.
std::map<std::string, std::string> start_lines(zn::testing::ChildProcess& p) {
  std::map<std::string, std::string> out;
  while (auto l = p.line(10s)) {
    if (*l == "ready") return out;
    const auto space = l->find(' ');
    out[l->substr(0, space)] = space == std::string::npos ? "" : l->substr(space + 1);
  }
  ADD_FAILURE() << "no ready line";
  return out;
}

// The discovery replies of the simulator whose discovery endpoint is `discovery`, asked on loopback.
std::vector<client::DiscoveryRecord> scan_loopback(const std::string& discovery) {
  client::UdpScanOptions o;
  o.list_interfaces = [] { return std::vector<client::LocalInterface>{{"lo", "127.0.0.1"}}; };
  o.target = "127.0.0.1";
  o.port = static_cast<std::uint16_t>(std::stoi(discovery.substr(discovery.rfind(':') + 1)));
  o.wait = 300ms;
  return client::udp_scan(o);
}

// Both roads to a hand below firmware 2.7 that the simulator plays, Zenoh itself on UDP (--zenoh) and a router
// session on loopback TCP (--zenoh-tcp): its discovery reply makes a Zenoh record at port 7447, and the host's
// connect reads the capability it was told to serve at the endpoint it prints.
TEST(ZenohSimProcess, AnnouncesAZenohDeviceAndServesTheCapabilityItWasToldTo) {
  (void)zn::testing::kRuntimeDir;
  struct Road {
    const char* flag;
    const char* listen;
  };
  for (const Road& road : {Road{"--zenoh", "udp/127.0.0.1:0"}, Road{"--zenoh-tcp", "tcp/127.0.0.1:0"}}) {
    SCOPED_TRACE(road.flag);
    zn::testing::ChildProcess sim({ZARN_SIM_EXE, road.flag, "--zenoh-listen", road.listen, "--zenoh-capability",
                                   "postcard-pages", "--sn", "ZH2K0055", "--discovery-port", "0", "--port", "0"});
    auto lines = start_lines(sim);
    ASSERT_TRUE(lines.contains("zenoh"));
    ASSERT_TRUE(lines["zenoh"].starts_with(std::string(road.listen).substr(0, 14))) << lines["zenoh"];
    EXPECT_EQ(lines["device"], "ZH2 ZH2K0055");

    auto found = scan_loopback(lines["discovery"]);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].transport, client::TransportKind::Zenoh) << "firmware 2.6.9 on port 7447";
    EXPECT_EQ(found[0].address, "127.0.0.1:7447");
    EXPECT_EQ(found[0].sn, "ZH2K0055");

    client::ZenohConnectRequest r;
    r.key = "ZH2K0055";
    r.connect_endpoints = std::vector<std::string>{lines["zenoh"]};
    r.mode = 1;
    auto outcome = client::zenoh_connect_thread(std::move(r));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->summary.firmware_version, "2.6.9");
    EXPECT_EQ(outcome->summary.flag, 2);
    EXPECT_FALSE(outcome->table.resources.empty());
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(), 0);
  }
}

TEST(ZenohSimProcess, AWrongSettingNamesTheOptionAndItsValue) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"--zenoh-fault", "loud"}, "zarn-sim: error: --zenoh-fault: expected silent-capability, "},
      {{"--zenoh-fault", "page-count=300"}, "zarn-sim: error: --zenoh-fault: page-count takes a number from 0 to 255, got '300'"},
      {{"--zenoh-capability", "paged"}, "zarn-sim: error: --zenoh-capability: expected full, json-pages or postcard-pages, got 'paged'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{ZARN_SIM_EXE, "--zenoh"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    zn::testing::ChildProcess sim(argv);
    auto l = sim.line(5s);
    EXPECT_TRUE(l && l->starts_with(c.text)) << l.value_or("(nothing)");
    EXPECT_EQ(sim.wait(), 2);
  }
  const Case udp_cases[] = {
      {{"--zenoh-lease-ms", "5"}, "zarn-sim: error: --zenoh-lease-ms: expected a lease of 100 to 600000 ms, got '5'"},
      {{"--zenoh-tcp"}, "zarn-sim: error: --zenoh and --zenoh-tcp exclude each other"},
      {{"--zenoh-scouting"}, "zarn-sim: error: --zenoh-scouting: only with --zenoh-tcp"},
      {{"--zenoh-listen", "tcp/127.0.0.1:0"},
       "zarn-sim: error: --zenoh: 'tcp/127.0.0.1:0': not a UDP endpoint (expected udp/<IPv4>:<port>)"},
      {{"--zenoh-listen", "udp/localhost:1"}, "zarn-sim: error: --zenoh: 'udp/localhost:1': not an IPv4 address"},
      {{"--zenoh-listen", "udp/127.0.0.1:70000"}, "zarn-sim: error: --zenoh: 'udp/127.0.0.1:70000': bad port"},
  };
  for (const Case& c : udp_cases) {
    std::vector<std::string> argv{ZARN_SIM_EXE, "--zenoh", "--discovery-port", "0", "--port", "0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    zn::testing::ChildProcess sim(argv);
    auto l = sim.line(5s);
    EXPECT_TRUE(l && l->starts_with(c.text)) << l.value_or("(nothing)");
    EXPECT_NE(sim.wait(), 0);
  }
}

// A second hand told to take the Zenoh port of a running one is refused there, and never says it is ready: joined to
// the first one's port, it would take some of that hand's hosts.
TEST(ZenohSimProcess, ATakenZenohPortIsRefused) {
  zn::testing::ChildProcess first({ZARN_SIM_EXE, "--zenoh", "--zenoh-listen", "udp/127.0.0.1:0", "--port", "0"});
  auto lines = start_lines(first);
  ASSERT_TRUE(lines.contains("zenoh"));
  const std::string taken = lines["zenoh"];  // udp/127.0.0.1:PORT
  zn::testing::ChildProcess second({ZARN_SIM_EXE, "--zenoh", "--zenoh-listen", taken, "--port", "0", "--sn", "ZH2K0056"});
  std::string said;
  bool ready = false;
  while (auto l = second.line(5s)) {
    said += *l + "\n";
    ready |= *l == "ready";
  }
  EXPECT_NE(said.find("zarn-sim: error: --zenoh: bind " + taken.substr(4) + ": Address already in use"), std::string::npos)
      << said;
  EXPECT_FALSE(ready) << said;
  EXPECT_EQ(second.wait(), 1);
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace zarn::sim
