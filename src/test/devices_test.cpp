// `zarn devices`: the list against simulated devices found by discovery on loopback and on pseudo-terminals
// standing in for USB serial ports (nothing is broadcast), and the binary's streams in a network namespace of
// its own.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <zarn/nlohmann_json.hpp>
#include <fstream>
#include <sstream>

#include "commands/devices.hpp"
#include "console/style.hpp"
#include "device/sdk_manager.hpp"
#include "zarn/client/discovery/scan.hpp"
#include "zarn/sdk/manager/connection_telemetry.hpp"
#include "test/pty.hpp"
#include "zarn/sim/simulator.hpp"

extern char** environ;

namespace zarn::cli {
namespace {

std::unique_ptr<sim::Simulator> start_simulator(sim::SimOptions o) {
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// A glove and a ZH1 hand on pseudo-terminals, a ZH2 hand answering discovery on loopback.
class DevicesAgainstSimulators : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimOptions glove;
    glove.identity.type = sim::DeviceType::Glove;
    glove.udp_port = std::nullopt;
    glove.pty = true;
    sim::SimOptions zh1 = glove;
    zh1.identity.type = sim::DeviceType::Zh1;
    zh1.identity.sn = "ZH1A0042";
    sim::SimOptions zh2;
    zh2.discovery_port = 0;
    for (auto* o : {&glove, &zh1, &zh2}) sims_.push_back(start_simulator(*o));
    for (const auto& s : sims_) ASSERT_TRUE(s);

    client::DiscoveryOptions o;
    std::vector<client::SerialPortInfo> ports;
    for (int i = 0; i < 2; ++i) {
      ports.push_back({.name = *sims_[i]->pty_path(),
                       .usb = client::UsbPortProperties{.vendor_id = client::kDeviceUsbVendorId,
                                                        .product_id = client::kDeviceUsbProductId,
                                                        .serial_number = {}, .manufacturer = {}, .product = {}}});
    }
    o.usb.list_ports = [ports] { return ports; };
    o.udp.list_interfaces = [] { return std::vector<client::LocalInterface>{{"lo", "127.0.0.1"}}; };
    o.udp.target = "127.0.0.1";
    o.udp.port = *sims_[2]->discovery_port();
    o.zenoh_scan = [] { return std::vector<client::DiscoveryRecord>{}; };
    // The command's own scanner, the SDK manager's, with discovery narrowed to the simulators.
    sdk_ = std::make_unique<sdk::SdkManager>(sdk::SdkManagerOptions{
        .client = &client_,
        .scan = [o] { return client::discovery_scan(o); },
        .telemetry = std::make_shared<sdk::RecordedConnectionTelemetry>(),
        .shared_routes = nullptr,
        .users = nullptr,
        .background = nullptr});
    scanner_ = std::make_unique<device::SdkDeviceManager>(*sdk_);
  }

  std::string listed(OutputMode mode) {
    testing::internal::CaptureStdout();
    auto r = list_devices(mode, *scanner_);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r) << r.error().alternate();
    EXPECT_EQ(r.value_or(1), 0);
    return out;
  }

  std::vector<std::unique_ptr<sim::Simulator>> sims_;
  client::DeviceManager client_;
  std::unique_ptr<sdk::SdkManager> sdk_;
  std::unique_ptr<device::SdkDeviceManager> scanner_;
};

TEST_F(DevicesAgainstSimulators, JsonLinesCarryEveryFieldOfTheRecord) {
  const std::string out = listed(OutputMode::Jsonl);
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  const auto doc = nlohmann::ordered_json::parse(out);
  const std::string glove_pty = *sims_[0]->pty_path();
  const std::string zh1_pty = *sims_[1]->pty_path();
  const auto zh2 = doc["devices"][2];
  const auto expected = nlohmann::ordered_json::parse(R"({"devices":[
      {"sn":"ZG1K0001","device_type":"zarn_glove","transport":"Usb","usb_port":")" + glove_pty +
                                                      R"(","ip":null,"address":")" + glove_pty + R"("},
      {"sn":"ZH1A0042","device_type":"zarn_hand","transport":"Usb","usb_port":")" + zh1_pty +
                                                      R"(","ip":null,"address":")" + zh1_pty + R"("},
      {"sn":"ZH2K0001","device_type":"zarn_hand_2","transport":"Udp","usb_port":null,"ip":")" +
                                                      zh2["address"].get<std::string>() + R"(","address":")" +
                                                      zh2["address"].get<std::string>() + R"("}]})");
  EXPECT_EQ(doc, expected) << out;
  EXPECT_TRUE(zh2["address"].get<std::string>().starts_with("127.0.0.1:")) << out;
  // Keys in the record's order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["devices"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sn", "device_type", "transport", "usb_port", "ip", "address"}));
}

TEST_F(DevicesAgainstSimulators, HumanAndPrettyJson) {
  console::set_colors_for_tests(console::Stream::Stdout, false);
  const std::string human = listed(OutputMode::Human);
  EXPECT_TRUE(human.starts_with("found 3 device(s)\n")) << human;
  EXPECT_NE(human.find("ZH1A0042"), std::string::npos) << human;
  EXPECT_NE(human.find("💡 run `zarn ping` to get device type and firmware version"), std::string::npos) << human;
  const std::string pretty = listed(OutputMode::Json);
  EXPECT_TRUE(pretty.starts_with("{\n  \"devices\": [\n    {\n      \"sn\": \"ZG1K0001\",")) << pretty;
}

// Runs the zarn binary with standard input and standard error on a pseudo-terminal, in a network namespace of
// its own (no interface but a loopback that is down, so its scan reaches nothing). Standard output and error.
struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// A rendezvous directory of this test program's own (mkdtemp gives mode 0700): the binary's scan also lists the
// devices that this user's other processes share, and those of other tests must not show here.
const std::string& private_runtime_dir() {
  static const std::string dir = [] {
    char name[] = "/tmp/zarn-cli-test-XXXXXX";
    return std::string(mkdtemp(name) != nullptr ? name : "/nonexistent");
  }();
  return dir;
}

std::optional<Run> run_in_netns(std::vector<std::string> args, std::vector<std::string> env) {
  test::Pty pty;  // the slave side becomes the child's terminal; its master side collects stderr
  int out_pipe[2];
  if (!pty.ok() || pipe(out_pipe) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pty.io().in, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pty.io().out, 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  std::vector<std::string> argv{"unshare", "--net", ZARN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("NO_COLOR=") && !v.starts_with("TERM=") && !v.starts_with("ZARN_") &&
        !v.starts_with("XDG_RUNTIME_DIR=")) {
      envs.emplace_back(v);
    }
  }
  envs.push_back("XDG_RUNTIME_DIR=" + private_runtime_dir());
  envs.insert(envs.end(), env.begin(), env.end());
  envs.push_back("ZARN_NO_UPDATE_CHECK=1");
  envs.push_back("ZARN_TELEMETRY_DISABLE=1");
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "unshare", &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    return std::nullopt;
  }
  Run run;
  char buf[4096];
  for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
  close(out_pipe[0]);
  waitpid(pid, &run.status, 0);
  run.err = pty.settled();
  return run;
}

bool netns_available() {
  auto r = run_in_netns({"--version"}, {});
  return r && WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0;
}

TEST(DevicesBinary, TheJsonModesDrawNoSpinnerEvenOnATerminal) {
  if (!netns_available()) GTEST_SKIP() << "no network namespace can be made here";
  for (const auto* mode : {"--json", "--jsonl"}) {
    auto r = run_in_netns({mode, "devices"}, {"TERM=xterm"});
    ASSERT_TRUE(r);
    EXPECT_EQ(WEXITSTATUS(r->status), 0) << r->err;
    EXPECT_EQ(r->err.find('\x1b'), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("scanning"), std::string::npos) << r->err;
    // Beside the devices, how far sharing reaches: on loopback without a configuration file, at the port the
    // scan's session was given.
    auto doc = nlohmann::ordered_json::parse(r->out);
    const auto bound = doc["sharing"]["listen"];
    ASSERT_EQ(bound.size(), 1u) << r->out;
    EXPECT_TRUE(bound[0].get<std::string>().starts_with("tcp/127.0.0.1:")) << r->out;
    EXPECT_NE(bound[0], "tcp/127.0.0.1:0") << r->out;
    const std::string sharing = R"({"scope":"loopback","config_file":null,"listen":[")" + bound[0].get<std::string>() +
                                R"("],"listen_asked":["tcp/127.0.0.1:0"],"connect":[],"multicast_scouting":false})";
    if (std::string(mode) == "--jsonl") {
      EXPECT_EQ(r->out, R"({"devices":[],"sharing":)" + sharing + "}\n");
    } else {
      EXPECT_EQ(r->out, nlohmann::ordered_json::parse(R"({"devices":[],"sharing":)" + sharing + "}").dump(2) + "\n");
    }
  }
}

// A configuration file that cannot be used is never passed over in silence: the warning names it, and the JSON says
// that sharing is off and why.
TEST(DevicesBinary, AnUnusableConfigurationFileTurnsSharingOffAndSaysWhy) {
  if (!netns_available()) GTEST_SKIP() << "no network namespace can be made here";
  const std::string file = private_runtime_dir() + "/zenoh.json5";
  std::ofstream(file) << "{\n  scouting: { gossip: { enabled: true } },\n}\n";
  auto r = run_in_netns({"--json", "devices"}, {"ZARN_ZENOH_CONFIG=" + file});
  ASSERT_TRUE(r);
  EXPECT_EQ(WEXITSTATUS(r->status), 0) << r->err;
  const std::string why = "Zenoh configuration file: " + file + ": key \"scouting/gossip\" is not supported";
  EXPECT_NE(r->err.find(why), std::string::npos) << r->err;
  const auto sharing = nlohmann::ordered_json::parse(r->out)["sharing"];
  EXPECT_EQ(sharing["scope"], "off") << r->out;
  EXPECT_EQ(sharing["config_file"], file);
  EXPECT_TRUE(sharing["error"].get<std::string>().starts_with(why)) << r->out;
}

TEST(DevicesBinary, HumanModeSpinsOnStandardErrorOnly) {
  if (!netns_available()) GTEST_SKIP() << "no network namespace can be made here";
  auto r = run_in_netns({"devices"}, {"TERM=xterm", "NO_COLOR=1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(WEXITSTATUS(r->status), 0) << r->err;
  EXPECT_EQ(r->out, "found 0 device(s)\n");
  EXPECT_NE(r->err.find("⠁ scanning devices..."), std::string::npos) << r->err;
  EXPECT_TRUE(r->err.ends_with("\r\x1b[2K")) << r->err;  // cleared before the result
  EXPECT_EQ(r->err.find("\x1b[38;5;"), std::string::npos) << r->err;  // NO_COLOR: no colour
  // TERM=dumb: nothing drawn.
  auto dumb = run_in_netns({"devices"}, {"TERM=dumb"});
  ASSERT_TRUE(dumb);
  EXPECT_EQ(dumb->err, "");
}

}  // namespace
}  // namespace zarn::cli

namespace zarn::cli {
namespace {

std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text != nullptr ? text : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Run by tests/netns/with-devices.sh (see src/CMakeLists.txt): the binary's real broadcast scan, in a namespace
// whose only interfaces lead to two simulators, a ZH2 hand "ZH2K0009" and a glove "ZG1J0002", each on UDP
// port 7001. Skipped anywhere else.
TEST(DevicesNetns, TheBinaryListsEveryFieldOfEachRecord) {
  const auto device_ips = words(std::getenv("ZARN_NETNS_DEVICE_IPS"));
  if (device_ips.size() != 2) GTEST_SKIP() << "run by tests/netns/with-devices.sh";
  const std::string cmd = "XDG_RUNTIME_DIR=" + private_runtime_dir() + " ZARN_NO_UPDATE_CHECK=1 ZARN_TELEMETRY_DISABLE=1 " +
                          std::string(ZARN_BINARY) + " --jsonl devices 2>/dev/null";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(WEXITSTATUS(pclose(p)), 0) << out;
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  auto devices = nlohmann::ordered_json::parse(out)["devices"];
  ASSERT_EQ(devices.size(), 2u) << out;
  // The interfaces' order decides the scan order; compare in serial-number order.
  if (devices[0]["sn"] > devices[1]["sn"]) std::swap(devices[0], devices[1]);
  const auto record = [](std::string sn, std::string type, const std::string& ip) {
    const std::string address = ip + ":7001";
    return nlohmann::ordered_json{{"sn", sn},         {"device_type", type}, {"transport", "Udp"},
                                  {"usb_port", nullptr}, {"ip", address},     {"address", address}};
  };
  EXPECT_EQ(devices[0], record("ZG1J0002", "zarn_glove", device_ips[1])) << out;
  EXPECT_EQ(devices[1], record("ZH2K0009", "zarn_hand_2", device_ips[0])) << out;
}

}  // namespace
}  // namespace zarn::cli
