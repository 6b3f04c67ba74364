// The USB route against the simulator's pseudo-terminal, which stands in for a device's serial port.

#include <gtest/gtest.h>

#include <chrono>

#include "zarn/client/discovery/serial_probe.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kDiscoveryTarget = "zarn_client::discovery";

// With udp_port cleared, the pseudo-terminal is the way to reach this simulator. A failed start
// records a test failure and returns null, so callers assert on the result.
std::unique_ptr<sim::Simulator> start_pty_sim(std::string sn, sim::Faults faults = {},
                                              sim::DeviceType type = sim::DeviceType::Zh2) {
  sim::SimOptions o;
  o.identity.type = type;
  o.udp_port.reset();
  o.pty = true;
  o.identity.sn = std::move(sn);
  o.faults = std::move(faults);
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// Ties a fault to DISCOVER requests. The request type is overwritten here, so callers fill in only
// the misbehaviour they want.
sim::Faults discover_reply(sim::ReplyRule rule) {
  rule.request_type = msg::DISCOVER;
  sim::Faults f;
  f.rules.push_back(std::move(rule));
  return f;
}

TEST(ProbeUsbPort, FindsTheDeviceBehindNoiseAndSendsTheSeqOneRequest) {
  sim::ReplyRule noise;
  // Stray bytes that the probe has to get past to find the reply frame.
  noise.noise = {0x13, 0x37, 0x00};
  auto sim = start_pty_sim("ZH2-00012", discover_reply(noise));
  ASSERT_TRUE(sim);
  const std::string path = *sim->pty_path();
  log::Capture cap;

  auto found = probe_usb_port(path);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "ZH2-00012");
  EXPECT_EQ(found->second, DeviceType::Zh2Hand);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kDiscoveryTarget, "USB scan: discovered device SN 'ZH2-00012' on " + path));

  auto got = sim->log().received();
  // One request in all: the probe does not repeat itself when the answer comes in time.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.msg_type, msg::DISCOVER);
  EXPECT_EQ(got[0].header.seq, 1u);
  EXPECT_EQ(got[0].payload, (std::vector<std::uint8_t>{0x01, 0x00}));
}

// Each of these leaves the probe without a device after its whole answer window.
TEST(ProbeUsbPort, NoValidReplyWithinTheWindowIsNoDevice) {
  sim::ReplyRule refused;
  // The frame itself is well formed here; the nonzero status alone makes the probe reject it.
  refused.status = 3;
  sim::ReplyRule corrupt;
  corrupt.bad_crc = true;
  sim::ReplyRule wrong_type;
  wrong_type.reply_type = msg::HELLO_RESP;
  sim::ReplyRule late;
  // Longer than the 500 ms the probe is expected to listen, so a good reply arrives after it has
  // given up.
  late.delay = 700ms;
  sim::Faults silent;
  silent.silent = true;
  struct Case {
    const char* name;
    sim::Faults faults;
  } cases[] = {
      {"status 3", discover_reply(refused)}, {"bad CRC", discover_reply(corrupt)},
      {"another type", discover_reply(wrong_type)}, {"too late", discover_reply(late)}, {"silence", silent},
  };
  for (auto& c : cases) {
    // Each case gets a fresh simulator, so a delayed or damaged reply cannot spill into the next
    // probe.
    auto sim = start_pty_sim("ZH2-1", c.faults);
    ASSERT_TRUE(sim);
    const std::string path = *sim->pty_path();
    log::Capture cap;
    const auto t0 = Clock::now();
    EXPECT_FALSE(probe_usb_port(path)) << c.name;
    // The lower bound matters most for the bad replies: a rejected frame must not end the wait
    // early, since a valid one could still follow.
    EXPECT_GE(Clock::now() - t0, 500ms) << c.name;
    EXPECT_TRUE(cap.contains(log::Level::Debug, kDiscoveryTarget,
                             "USB scan: no DISCOVER response on " + path + ", device will be ignored"))
        << c.name;
  }
}

TEST(ProbeUsbPort, AFalseMagicWithAHugeLengthDoesNotHideTheReply) {
  sim::ReplyRule rule;
  // The parser must not sit waiting for the bytes that the false header promises; it has to resume
  // the search and find the real frame within the window.
  rule.false_magic = true;
  auto sim = start_pty_sim("ZH2-2", discover_reply(rule));
  ASSERT_TRUE(sim);
  auto found = probe_usb_port(*sim->pty_path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "ZH2-2");
}

TEST(ProbeUsbPort, APortThatCannotBeOpenedIsSkippedSilently) {
  log::Capture cap;
  EXPECT_FALSE(probe_usb_port("/dev/zarn-no-such-port"));
  // Both the success and the no-response messages start with this prefix, so a count of zero rules
  // out either.
  EXPECT_EQ(cap.count(log::Level::Debug, kDiscoveryTarget, "USB scan"), 0u);
  EXPECT_FALSE(open_serial_port("/dev/zarn-no-such-port", 500ms).has_value());
  EXPECT_EQ(open_serial_port("/dev/zarn-no-such-port", 500ms).error().kind, TransportError::Kind::Io);
}

TEST(UsbScan, ProbesEachDevicePortAndKeepsThoseThatAnswer) {
  auto glove = start_pty_sim("ZG1-7", {}, sim::DeviceType::Glove);
  sim::Faults silent;
  silent.silent = true;
  // Listed first below, so the test also shows that a port without an answer does not stop the
  // scan from reaching the next.
  auto mute = start_pty_sim("ZH2-3", silent);
  ASSERT_TRUE(glove && mute);
  const UsbPortProperties device{kDeviceUsbVendorId, kDeviceUsbProductId, "USB-SN", std::nullopt, std::nullopt};
  // Same vendor but another product ID, which shows that the vendor alone does not qualify a port.
  const UsbPortProperties stranger{kDeviceUsbVendorId, 0x0001, std::nullopt, std::nullopt, std::nullopt};
  // A working simulator that would answer a probe, so its empty request log proves that the port
  // was filtered out beforehand.
  auto other = start_pty_sim("ZH2-4");
  ASSERT_TRUE(other);

  UsbScanOptions o;
  o.list_ports = [&]() -> std::expected<std::vector<SerialPortInfo>, std::string> {
    return std::vector<SerialPortInfo>{{*mute->pty_path(), device}, {*glove->pty_path(), device},
                                       {*other->pty_path(), stranger}};
  };
  auto records = usb_scan(o);
  ASSERT_EQ(records.size(), 1u);
  // The serial number comes from the device's reply: ZG1-7, not the USB-SN given in the port
  // properties. The interface field stays empty because USB has none.
  EXPECT_EQ(records[0], (DiscoveryRecord{*glove->pty_path(), "ZG1-7", std::nullopt, TransportKind::Usb,
                                         DeviceType::Zg1Glove}));
  EXPECT_TRUE(other->log().received().empty());  // another product's port is never opened
}

}  // namespace
}  // namespace zarn::client
