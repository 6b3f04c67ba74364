// Device selection, connection and `zarn ping` through the SDK manager against simulated devices on loopback:
// the manager's scan is the real UDP discovery aimed at each simulator, nothing is broadcast.
#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>

#include "commands/ping.hpp"
#include "console/style.hpp"
#include "device/select.hpp"
#include "device/session.hpp"
#include "test/sim_devices.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::cli {
namespace device_connect_sim_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;

// A simulator that fails to start is recorded as a non-fatal failure and comes back as null, so
// the test goes on. Each caller therefore asserts the pointer before it uses it.
std::unique_ptr<sim::Simulator> start(std::string sn, sim::DeviceType type = sim::DeviceType::Zh2,
                                      std::optional<std::uint16_t> data_port = std::nullopt) {
  sim::SimOptions o;
  o.identity.sn = std::move(sn);
  o.identity.type = type;
  o.identity.data_port = data_port;
  // Some tests run two simulators at once, so no fixed port is given here; addresses and ports are
  // read back from the running simulator.
  o.discovery_port = 0;
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

using Devices = test::SimDevices;

// The address and the side stay unset, so the serial number is the only thing that can pick the
// device.
TargetArgs by_sn(std::string sn) { return {.sn = std::move(sn), .address = {}, .handedness = {}}; }

TEST(ConnectThroughTheSdkManager, BySerialNumberAddressHandSideAndAutomatically) {
  auto right = start("ZH2K0001");
  auto left = start("ZG1J0002", sim::DeviceType::Glove);
  ASSERT_TRUE(right && left);
  Devices d({right.get(), left.get()});
  const device::DeviceContext ctx{d.manager, OutputMode::Jsonl};

  struct Case {
    TargetArgs target;
    std::string sn;
  };
  // The side cases depend on which simulator reports which hand: the glove ZG1J0002 is found as
  // left, ZH2K0001 as right. The short form "L" and the full word "right" are both accepted.
  const std::vector<Case> cases = {
      {by_sn("ZG1J0002"), "ZG1J0002"},
      {{.sn = {}, .address = right->udp_address(), .handedness = {}}, "ZH2K0001"},
      {{.sn = {}, .address = {}, .handedness = "L"}, "ZG1J0002"},
      {{.sn = {}, .address = {}, .handedness = "right"}, "ZH2K0001"},
  };
  for (const auto& c : cases) {
    // Each pass closes its session before the next one connects under the same name. The check for
    // exactly one registered name, "cli", depends on that.
    auto dev = device::connect_device(ctx, c.target, "cli");
    ASSERT_TRUE(dev) << device::describe_target(c.target) << ": " << dev.error().alternate();
    EXPECT_EQ((*dev)->serial_number(), c.sn);
    ASSERT_NE((*dev)->sdk(), nullptr);
    EXPECT_EQ(d.sdk.registered_names(), std::vector<std::string>{"cli"});
    device::close_device_session(d.manager, std::move(*dev));
    EXPECT_TRUE(d.sdk.registered_names().empty()) << "the session end disconnects";
    EXPECT_TRUE(d.client.aliases().empty());
  }

  // Automatic: two devices are refused; one is connected by its serial number.
  auto two = device::connect_device(ctx, {}, "cli");
  // An empty target names nothing, so the choice rests on the scan. The message lists the serial
  // numbers in the order in which the simulators were given to `d`.
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().alternate(),
            "found 2 devices: ZH2K0001, ZG1J0002\nspecify one with --sn (run `zarn devices` for details)");
  // A second set of devices with its own manager, aimed at the glove alone. The other simulator
  // still runs, but this manager's scan does not reach it.
  Devices only({left.get()});
  auto one = device::connect_device({only.manager, OutputMode::Json}, {}, "cli");
  ASSERT_TRUE(one) << one.error().alternate();
  EXPECT_EQ((*one)->serial_number(), "ZG1J0002");
  // Code 1 is the glove, the type that `left` was started with.
  EXPECT_EQ((*one)->device_type_code(), 1);
  device::close_device_session(only.manager, std::move(*one));
}

TEST(ConnectThroughTheSdkManager, TheAttachedDeviceMustBeTheOneAskedFor) {
  // The first device's discovery reply names the second device's session port: its scan entry is stale.
  auto other = start("ZH2K0002");
  ASSERT_TRUE(other);
  // This simulator is ZH2K0001 but hands out the session port of ZH2K0002. A scan therefore lists
  // the first serial number, while a session opened from that entry lands on the second device.
  auto stale = start("ZH2K0001", sim::DeviceType::Zh2, other->udp_port());
  ASSERT_TRUE(stale);
  // Only the stale simulator is scanned. ZH2K0002 in the error below can thus come only from the
  // device that was attached, not from the scan.
  Devices d({stale.get()});

  auto dev = device::connect_device({d.manager, OutputMode::Jsonl}, by_sn("ZH2K0001"), "cli");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().alternate(),
            "connected to wrong device: requested sn=ZH2K0001, got sn=ZH2K0002\n💡 multiple devices may share one "
            "address (run `zarn devices` to check); the scan entry for the requested SN may be stale");
  EXPECT_TRUE(d.sdk.registered_names().empty()) << "the wrong device was disconnected";
  EXPECT_TRUE(d.client.aliases().empty());
}

// Runs the command in-process and returns its result with all it wrote to stdout. The capture
// starts before the command and ends after it, because gtest allows one stdout capture at a time.
// `env` only points at the manager, so `d` has to outlive the call.
std::pair<CommandResult, std::string> ping(Devices& d, OutputMode mode, TargetArgs target = {}) {
  CommandEnv env;
  env.output_mode = mode;
  env.devices = &d.manager;
  testing::internal::CaptureStdout();
  auto r = run_ping(env, PingArgs{.target = std::move(target)});
  return {r, testing::internal::GetCapturedStdout()};
}

TEST(Ping, AnAbsentSerialNumberIsOneFailedRowAndAFailure) {
  auto sim = start("ZH2K0001");
  ASSERT_TRUE(sim);
  Devices d({sim.get()});
  auto [r, out] = ping(d, OutputMode::Jsonl, by_sn("ZH2K9999"));
  // Two levels of outcome: the command itself succeeded in giving a report, and the value inside
  // is the exit code, 1 because a device failed.
  ASSERT_TRUE(r) << r.error().alternate();
  EXPECT_EQ(*r, 1);
  // One newline means one JSON document, which is what lets the whole output be parsed in one go
  // below.
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  const auto doc = nlohmann::ordered_json::parse(out);
  ASSERT_EQ(doc["devices"].size(), 1u) << out;
  EXPECT_EQ(doc["devices"][0]["sn"], "ZH2K9999");
  EXPECT_EQ(doc["devices"][0]["status"], "failed");
  // The serial number and where it was looked for; the interfaces are the host's.
  const std::string error = doc["devices"][0]["error"];
  EXPECT_TRUE(error.starts_with("Device not found: no device with serial number ZH2K9999 answered (searched UDP discovery "))
      << error;
  EXPECT_NE(error.find("run `zarn devices`"), std::string::npos) << error;
}

TEST(Ping, EveryScannedDeviceIsProbedAndOneFailureShowsInTheErrorColumn) {
  auto good = start("ZH2K0001");
  auto bad = start("ZG1J0002", sim::DeviceType::Glove);
  ASSERT_TRUE(good && bad);
  // The rule makes the glove answer requests of type 0x02 with status 5. It is still found by the
  // scan, so it gets a row of its own, but its probe fails.
  sim::Faults refuse;
  sim::ReplyRule hello;
  hello.request_type = 0x02;
  hello.status = 5;
  refuse.rules.push_back(hello);
  bad->set_faults(refuse);
  Devices d({good.get(), bad.get()});
  // The checks on the start of the output and on the exact cell text need output without colour
  // sequences.
  console::set_colors_for_tests(console::Stream::Stdout, false);

  auto [r, out] = ping(d, OutputMode::Human);
  ASSERT_TRUE(r) << r.error().alternate();
  EXPECT_EQ(*r, 1);
  EXPECT_TRUE(out.starts_with("1/2 device(s) ok\n")) << out;
  std::istringstream lines(out);
  std::string line, good_row, bad_row;
  // Rows are found by serial number, as the table's borders and column widths are not fixed here.
  while (std::getline(lines, line)) {
    if (line.find("ZH2K0001") != std::string::npos) good_row = line;
    if (line.find("ZG1J0002") != std::string::npos) bad_row = line;
  }
  EXPECT_NE(out.find("Error"), std::string::npos) << out;
  EXPECT_NE(good_row.find("ok"), std::string::npos) << out;
  EXPECT_NE(good_row.find("zarn_hand_2"), std::string::npos) << out;
  EXPECT_NE(good_row.find("2.8.0"), std::string::npos) << out;
  // The last cell begins after the last "┆". That character takes several bytes and rfind gives
  // the first of them, so its full size is added. The next line then strips blanks and the bytes
  // of the closing border from the end: " -   │" becomes " -".
  const auto last_cell = good_row.substr(good_row.rfind("┆") + std::string_view("┆").size());
  EXPECT_EQ(last_cell.substr(0, last_cell.find_last_not_of(" │") + 1), " -") << "the good row's Error cell: " << out;
  EXPECT_NE(bad_row.find("failed"), std::string::npos) << out;

  // The fault rule is still set, so the second run in another mode must find the same one good and
  // one failed device.
  auto [jr, json] = ping(d, OutputMode::Json);
  ASSERT_TRUE(jr);
  const auto doc = nlohmann::ordered_json::parse(json);
  // An ordered_json object compares its keys in order too, so this fixes the order of the fields
  // as well as their values. The port is known only at run time and is spliced in from the
  // simulator.
  EXPECT_EQ(doc["devices"][0], nlohmann::ordered_json::parse(R"({"sn":"ZH2K0001","status":"ok",
      "firmware_version":"2.8.0","device_type":"zarn_hand_2","transport":"Udp","device_ip":"127.0.0.1",
      "data_port":)" + std::to_string(*good->udp_port()) + R"(,"error":null})"));
  EXPECT_EQ(doc["devices"][1]["sn"], "ZG1J0002");
  EXPECT_EQ(doc["devices"][1]["status"], "failed");
  // Both runs are over, and neither may leave a session behind, for the good device or the refused
  // one.
  EXPECT_TRUE(d.sdk.registered_names().empty());
}

TEST(Ping, NoDeviceFound) {
  Devices d({});
  auto [r, out] = ping(d, OutputMode::Jsonl);
  // Unlike an absent serial number, which gives a row and exit code 1, an empty scan is an error
  // of the command itself, and stdout stays empty.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alternate(), "no device found");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace device_connect_sim_test
}  // namespace zarn::cli
