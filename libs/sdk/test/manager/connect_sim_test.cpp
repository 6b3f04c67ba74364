// Scan, connect, disconnect and the clean-up on device events, against simulators on loopback.
#include <gtest/gtest.h>

#include "manager_support.hpp"
#include "usb_scan_support.hpp"
#include "zarn/client/zenoh/session_config.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sim/own_loopback.hpp"

namespace zarn::sdk::test {
namespace connect_sim_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;

// Follows one registration from connect to removal in three places: the manager's names, the
// client's aliases and the recorded telemetry. Connecting must fill them, and disconnecting must
// empty them while recording a single close.
TEST(SdkManagerConnect, ByAddressRegistersTheDeviceAndDisconnectRemovesItWithOneClose) {
  auto sim = start_sim("ZH2K0001");
  ASSERT_TRUE(sim);
  // The simulator is passed as a raw pointer, so it is declared first: locals die in reverse
  // order, and the destructor of `t` disconnects remaining names while the simulator still exists.
  ManagerUnderTest t({sim.get()});

  auto dev = t.manager->connect_target(ConnectTarget::by_address(sim->udp_address()), "cli", quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  EXPECT_EQ(dev->client_device()->serial_number(), "ZH2K0001");
  EXPECT_EQ(dev->type_code(), kDeviceZh2);
  EXPECT_EQ(t.manager->registered_names(), std::vector<std::string>{"cli"});
  // quick() sets a lease step of 100 ms, so 300 means three steps. The value is read through a
  // free function, not from the manager, so it shows that the connect passed its options on to the
  // Zenoh client.
  EXPECT_EQ(client::zenoh::zenoh_link_lease_ms().load(), 300u) << "lease step x steps of the connect's options";
  EXPECT_EQ(t.telemetry->count("behavior.connect_open"), 1u);
  // The side comes out as "right" for a serial number with K as its fourth character; the
  // left-hand devices in these tests have J there. device_mode stays empty because this test gives
  // the simulator no such resource.
  EXPECT_EQ(t.telemetry->context("ZH2K0001"),
            (ConnectionContext{.device_type = 2, .side = "right", .firmware_version = "2.8.0", .device_mode = {}}));

  ASSERT_TRUE(t.manager->disconnect("cli"));
  // Disconnecting a name that is no longer registered succeeds, so callers may repeat a disconnect
  // without checking first.
  ASSERT_TRUE(t.manager->disconnect("cli")) << "nothing left to do is no error";
  EXPECT_TRUE(t.manager->registered_names().empty());
  EXPECT_TRUE(t.client.aliases().empty());
  EXPECT_FALSE(t.telemetry->context("ZH2K0001")) << "the telemetry context goes with the device";
  // The SDK's own close and the telemetry task's report of the same event count once.
  std::this_thread::sleep_for(200ms);
  // The count is read after the wait because a second report would arrive late: read at once, it
  // could be 1 even with a duplicate on its way.
  EXPECT_EQ(t.telemetry->count("behavior.connect_close"), 1u);
  // The last field is the reason for the close: "0" for this requested disconnect, where the event
  // tests expect "1" after a heartbeat timeout and "2" after a transport error.
  EXPECT_EQ(t.telemetry->events().back(),
            (RecordedConnectionTelemetry::Event{"behavior.connect_close", "ZH2K0001", "0"}));
  EXPECT_EQ(t.telemetry->count("error.handshake_fail"), 0u);
}

}  // namespace
}  // namespace connect_sim_test
}  // namespace zarn::sdk::test

namespace zarn::sdk::test {
namespace connect_sim_test {  // its own names in the unity unit it shares
namespace {

// One scan finds both hands, then each is picked by a different kind of target. The J in ZH2J0007
// makes it the left hand and the K in ZH2K0008 the right, so neither choice is ambiguous.
TEST(SdkManagerConnect, DiscoveryThenBySerialNumberAndByHandSide) {
  auto left = start_sim("ZH2J0007");
  auto right = start_sim("ZH2K0008");
  ASSERT_TRUE(left && right);
  ManagerUnderTest t({left.get(), right.get()});
  log::Capture cap;

  auto found = t.manager->aggregate_scan();
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  // aggregate_scan both returns its records and stores them, so the cache must equal the result,
  // order included.
  EXPECT_EQ(t.manager->scan_cache(), *found);
  EXPECT_TRUE(cap.contains(log::Level::Info, "zarn_sdk::manager", "scan complete: 2 device(s) total (Udp: 2)"));

  auto by_sn = t.manager->connect_target(ConnectTarget::by_sn("ZH2K0008"), "hand", quick());
  ASSERT_TRUE(by_sn.has_value()) << by_sn.error().to_string();
  EXPECT_EQ(by_sn->client_device()->serial_number(), "ZH2K0008");
  // Comparing the address as well as the serial number ties the connection to the right
  // simulator's own UDP endpoint, not to some other route to the same device.
  EXPECT_EQ(by_sn->client_device()->endpoint().address, right->udp_address());

  auto by_side = t.manager->connect_target(ConnectTarget::by_handedness(Handedness::Left), "left", quick());
  ASSERT_TRUE(by_side.has_value()) << by_side.error().to_string();
  EXPECT_EQ(by_side->client_device()->serial_number(), "ZH2J0007");
  EXPECT_EQ(t.manager->registered_names(), (std::vector<std::string>{"hand", "left"}));
  EXPECT_EQ(t.telemetry->count("behavior.connect_open"), 2u);
}

// Covers the lookup when the cache can't answer: a scan comes first, then, if sharing is allowed,
// an attempt through Zenoh, and at last DeviceNotFound.
TEST(SdkManagerConnect, ASerialNumberOutsideTheCacheIsScannedForAndAnUnknownOneIsNotFound) {
  auto sim = start_sim("ZH2K0001");
  ASSERT_TRUE(sim);
  ManagerUnderTest t({sim.get()});
  log::Capture cap;

  // No scan has run on this manager yet, so the cache is empty and the connect has to scan by
  // itself to turn the serial number into an address.
  auto dev = t.manager->connect_target(ConnectTarget::by_sn("ZH2K0001"), "cli", quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  EXPECT_EQ(t.manager->scan_cache().size(), 1u) << "the fallback scan refreshed the cache";

  auto absent = t.manager->connect_target(ConnectTarget::by_sn("ZH2K9999"), "other", quick());
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, SdkErrorKind::DeviceNotFound);
  // The log line proves the order of the fallbacks: the scan has already failed to find the device
  // when Zenoh is tried.
  EXPECT_TRUE(cap.contains(log::Level::Info, "zarn_sdk::manager",
                           "Device 'ZH2K9999' not found via scan, trying Zenoh (sn: ZH2K9999)..."));
  EXPECT_EQ(t.telemetry->count("error.handshake_fail"), 0u) << "not found is no handshake failure";

  SdkConnectOptions unshared = quick();
  // With sharing off, the Zenoh attempt must be left out, while the caller still gets the same
  // kind of error.
  unshared.share_via_zenoh = false;
  // The earlier attempt has already logged "trying Zenoh". Without clearing the capture, the check
  // that this text is missing would fail on that old line.
  cap.clear();
  auto quiet = t.manager->connect_target(ConnectTarget::by_sn("ZH2K9999"), "other", unshared);
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().kind, SdkErrorKind::DeviceNotFound);
  EXPECT_FALSE(cap.contains(log::Level::Info, "zarn_sdk::manager", "trying Zenoh"));
}

// A hand side is a valid target if exactly one device has it. Two matches give an error that names
// both, and no match gives DeviceNotFound.
TEST(SdkManagerConnect, TwoDevicesOfOneSideAreAmbiguousAndNoneIsNotFound) {
  // A glove and a hand, both with J in the serial number: the choice by side looks across device
  // types, so these two compete for Left.
  auto a = start_sim("ZG1J0001", sim::DeviceType::Glove);
  auto b = start_sim("ZH2J0002");
  ASSERT_TRUE(a && b);
  ManagerUnderTest t({a.get(), b.get()});

  auto both = t.manager->connect_target(ConnectTarget::by_handedness(Handedness::Left), "cli", quick());
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), SdkError::ambiguous_handedness(Handedness::Left, {"ZG1J0001", "ZH2J0002"}));
  // Ambiguity counts as a handshake failure, unlike the unknown serial number in the test before,
  // which leaves this counter at 0.
  EXPECT_EQ(t.telemetry->count("error.handshake_fail"), 1u);

  auto none = t.manager->connect_target(ConnectTarget::by_handedness(Handedness::Right), "cli", quick());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, SdkErrorKind::DeviceNotFound);
  EXPECT_TRUE(t.manager->registered_names().empty());
}

// Runs bad requests through one manager. Each must fail with its own text, add exactly one
// handshake failure and leave nothing registered.
TEST(SdkManagerConnect, RefusalsBeforeAnyConnectSendTheHandshakeFailure) {
  ManagerUnderTest t({});
  struct Case {
    ConnectTarget target;
    std::string name;
    SdkConnectOptions options;
    std::string text;
  };
  // Zero and no value differ here: std::nullopt, as quick() sets it, turns automatic time sync
  // off, while 0 is refused as an interval.
  SdkConnectOptions zero_sync;
  zero_sync.auto_time_sync_interval_ms = 0;
  SdkConnectOptions attach;
  attach.attach_only = true;
  // Some cases also fix the order of the checks. 'a/b.c' breaks two name rules and must report the
  // '/', so that one is tested before the '.'. The same USB address fails in the driver by default
  // but with the attach-only text when attach_only is set, so that check comes before the open.
  const std::vector<Case> cases = {
      {ConnectTarget::by_address("127.0.0.1:1"),
       "cli.1",
       {},
       "Invalid device name 'cli.1': device name cannot contain '.' character"},
      {ConnectTarget::by_address("127.0.0.1:1"),
       "a/b.c",
       {},
       "Invalid device name 'a/b.c': device name cannot contain '/' character"},
      {ConnectTarget::by_address("127.0.0.1:1"), "cli", zero_sync,
       "auto_time_sync_interval cannot be zero; use None to disable"},
      {ConnectTarget::by_address("usb:0483:2000:ZH1A0001"),
       "cli",
       {},
       "Internal error: hand open: feature unsupported by current firmware or platform: ZarnHand USB driver is not "
       "included in this build"},
      {ConnectTarget::by_address("usb:0483:2000:ZH1A0001"), "cli", attach,
       "attach-only connections require a shared Zenoh device target"},
      {ConnectTarget::native({}), "cli", attach, "attach-only connections are unavailable for native USB targets"},
      {ConnectTarget::by_address("127.0.0.1:40000"), "cli", attach,
       "attach-only connections require a discovered shared Zenoh device"},
  };
  // The recorder lives as long as the manager, so its count adds up over the loop: 1 after the
  // first case, 7 after the last. A case that reported nothing, or reported twice, would break the
  // match at once.
  std::size_t failures = 0;
  for (const auto& c : cases) {
    auto r = t.manager->connect_target(c.target, c.name, c.options);
    ASSERT_FALSE(r.has_value()) << c.name;
    // A substring search, so the error may carry more text around the expected part; the full
    // message is printed on a mismatch.
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
    EXPECT_EQ(t.telemetry->count("error.handshake_fail"), ++failures) << c.text;
  }
  // Five of the cases ask for the name "cli". A refused connect must not keep its name, or later
  // requests would meet a leftover entry.
  EXPECT_TRUE(t.manager->registered_names().empty());
  EXPECT_TRUE(t.manager->scan_cache().empty());
}

// Finding no device is a successful, empty result for both the native scan and the combined one;
// callers must check for emptiness, not for an error.
TEST(SdkManagerConnect, TheNativeScanFindsNothing) {
  ManagerUnderTest t({});
  auto native = t.manager->scan_cpp_native();
  ASSERT_TRUE(native.has_value());
  EXPECT_TRUE(native->empty());
  log::Capture cap;
  auto all = t.manager->aggregate_scan();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(cap.contains(log::Level::Info, "zarn_sdk::manager", "scan complete: no devices found"));
}

}  // namespace
}  // namespace connect_sim_test
}  // namespace zarn::sdk::test

namespace zarn::sdk::test {
namespace connect_sim_test {  // its own names in the unity unit it shares
namespace {

// Two connections use the name "cli" one after the other. A clean-up that still holds the first
// device must leave the second alone, so the name by itself is not enough to decide what to
// remove.
TEST(SdkManagerConnect, ANameTakenByANewerConnectionIsNeverCleanedUpByTheOldOne) {
  auto a = start_sim("ZH2K0001");
  auto b = start_sim("ZH2K0002");
  ASSERT_TRUE(a && b);
  ManagerUnderTest t({a.get(), b.get()});
  log::Capture cap;

  auto first = t.manager->connect_target(ConnectTarget::by_address(a->udp_address()), "cli", quick());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The client lets go of the name behind the SDK's back: the SDK still holds the old device under it.
  ASSERT_TRUE(t.client.disconnect("cli", client::DisconnectReason::UserInitiated));
  // The connect to the second device finds the first one's SDK state under "cli" and removes it
  // before registering, which the log line below shows with the old serial number.
  auto second = t.manager->connect_target(ConnectTarget::by_address(b->udp_address()), "cli", quick());
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_TRUE(cap.contains(log::Level::Info, "zarn_sdk::manager",
                           "[cli] cleaning up predecessor connection state (sn ZH2K0001) before re-register"));

  // disconnect_if_current takes the device the caller believes is registered and acts if the name
  // still maps to it. Here it maps to the second device, so the call succeeds with false: a stale
  // request is an answer, not an error.
  auto stale = t.manager->disconnect_if_current("cli", first->client_device());
  ASSERT_TRUE(stale.has_value()) << stale.error().to_string();
  EXPECT_FALSE(*stale);
  ASSERT_TRUE(t.manager->registered("cli"));
  EXPECT_EQ(t.manager->registered("cli")->client_device(), second->client_device());
  // Being registered is not enough: the stale call must not have closed the newer link either.
  EXPECT_TRUE(client::DeviceManager::is_connected(*second->client_device()));

  // The same call with the device that now holds the name does disconnect and returns true, so the
  // false above came from the mismatch and not from the call doing nothing.
  auto current = t.manager->disconnect_if_current("cli", second->client_device());
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(*current);
  EXPECT_TRUE(t.manager->registered_names().empty());
}

}  // namespace
}  // namespace connect_sim_test
}  // namespace zarn::sdk::test

namespace zarn::sdk::test {
namespace connect_sim_test {  // its own names in the unity unit it shares
namespace {

// Builds a scan result by hand, with the third field empty and the device type Unknown, so that
// the manager has just address, serial number and transport to work with.
client::DiscoveryRecord record(std::string address, std::string sn, client::TransportKind t) {
  return {std::move(address), std::move(sn), std::nullopt, t, client::DeviceType::Unknown};
}

TEST(SdkManagerScan, TheSummaryCountsAZenohRecordWithoutItsPrefixAsUdp) {
  using T = client::TransportKind;
  // The manager keeps a plain pointer to this client in its options, so the client is declared
  // before the manager and outlives it.
  client::DeviceManager client;
  const std::vector<client::DiscoveryRecord> found = {
      record("10.0.0.2:7001", "ZH2K0001", T::Udp), record("10.0.0.3:7447", "ZH2K0002", T::Zenoh),
      record("/dev/ttyACM0", "ZG1J0003", T::Usb), record("zenoh://ZH2K0004", "ZH2K0004", T::Zenoh)};
  // The scan is a replaceable function. This one returns a fixed list captured by value, so no
  // simulator or network is involved.
  SdkManager m(SdkManagerOptions{.client = &client,
                                 .scan = [found] { return found; },
                                 .telemetry = std::make_shared<RecordedConnectionTelemetry>(),
                                 .shared_routes = nullptr,
                                 .users = nullptr,
                                 .background = nullptr});
  log::Capture cap;
  auto all = m.aggregate_scan();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, found) << "the client's order, nothing merged";
  EXPECT_TRUE(cap.contains(log::Level::Info, "zarn_sdk::manager",
                           "scan complete: 4 device(s) total (Udp: 2, Usb: 1, Zenoh: 1)"));
}

// Two records with one serial number must count as one hand: the choice by side may not call them
// ambiguous, and it must prefer the direct address to the bridge.
TEST(SdkManagerScan, ADeviceListedDirectlyAndThroughZenohIsOneHandAndConnectedDirectly) {
  auto sim = start_sim("ZH2J0007");
  ASSERT_TRUE(sim);
  client::DeviceManager client;
  auto direct = loopback_scan({sim.get()});
  SdkManager m(SdkManagerOptions{.client = &client,
                                 .scan =
                                     [direct] {
                                       auto found = direct();
                                       // The Zenoh record goes in front of the direct one, so
                                       // simply taking the first match would pick the bridge and
                                       // fail the address check below.
                                       found.insert(found.begin(), record("zenoh://ZH2J0007", "ZH2J0007",
                                                                          client::TransportKind::Zenoh));
                                       return found;
                                     },
                                 .telemetry = std::make_shared<RecordedConnectionTelemetry>(),
                                 .shared_routes = nullptr,
                                 .users = nullptr,
                                 .background = nullptr});
  auto dev = m.connect_target(ConnectTarget::by_handedness(Handedness::Left), "cli", quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  EXPECT_EQ(dev->client_device()->endpoint().address, sim->udp_address());
  EXPECT_EQ(m.scan_cache().size(), 2u) << "the cache keeps both records";
  // This manager is not wrapped in ManagerUnderTest, whose destructor disconnects the remaining
  // names, so the test does it itself.
  ASSERT_TRUE(m.disconnect("cli"));
}

// A device that only another process's bridge reaches is held by that process: an exclusive connect does not go
// through that bridge (whose writes it would find refused) but says who holds the device.
TEST(SdkManagerConnect, AnExclusiveConnectNeverGoesThroughAnotherProcesssBridge) {
  client::DeviceManager client;
  SdkManager m(SdkManagerOptions{.client = &client,
                                 .scan = [] {
                                   return std::vector{record("zenoh://ZH2K0771", "ZH2K0771", client::TransportKind::Zenoh)};
                                 },
                                 .telemetry = std::make_shared<RecordedConnectionTelemetry>(),
                                 .shared_routes = nullptr,
                                 .users = nullptr,
                                 .background = nullptr});
  auto exclusive = quick();
  exclusive.share_via_zenoh = false;
  exclusive.access_role = 1;
  auto dev = m.connect_target(ConnectTarget::by_sn("ZH2K0771"), "doctor-item", exclusive);
  ASSERT_FALSE(dev.has_value());
  // With sharing off, a serial number missing from the scan gives DeviceNotFound, as tested
  // earlier. Here the scan did see the device, so the error must say that it is in use.
  EXPECT_EQ(dev.error().kind, SdkErrorKind::SessionAlreadyExists) << dev.error().to_string();
  // The text names the shared key built from the serial number, which tells the user where the
  // other holder can be seen.
  EXPECT_EQ(dev.error().text, "another process on this host, which shares it as zarn/ZH2K0771/@alive");
  EXPECT_TRUE(m.registered_names().empty());
}

}  // namespace
}  // namespace connect_sim_test
}  // namespace zarn::sdk::test

namespace zarn::sdk::test {
namespace connect_sim_test {  // its own names in the unity unit it shares
namespace {

// Port 7447 by itself does not make an address a Zenoh one. As long as no scan has listed it as
// shared, the manager must open it as a plain UDP device.
TEST(SdkManagerScan, AnAddressOnTheZenohPortThatNoScanListsAsSharedIsConnectedDirectly) {
  // The options are filled in by hand because start_sim has no parameter for the bind address or
  // the UDP port, and this test depends on both.
  sim::SimOptions o;
  o.identity.sn = "ZH2K0747";
  o.bind_address = sim::own_loopback_address();  // port 7447 there is no other program's
  o.udp_port = kZenohPort;
  o.discovery_port = 0;
  o.heartbeat_grant_ms = kSteadyGrantMs;
  auto started = sim::Simulator::start(std::move(o));
  ASSERT_TRUE(started) << started.error().message();
  auto sim = std::move(*started);
  ManagerUnderTest t({sim.get()});
  const std::string address = sim->udp_address();
  // Guards the premise: on another port the connect would succeed as well, but would say nothing
  // about how port 7447 is treated.
  ASSERT_TRUE(address.ends_with(":7447")) << address;
  auto dev = t.manager->connect_target(ConnectTarget::by_address(address), "cli", quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  EXPECT_EQ(dev->client_device()->serial_number(), "ZH2K0747");
  EXPECT_TRUE(t.manager->scan_cache().empty()) << "an address is asked at itself, never looked for by a scan";
}

}  // namespace
}  // namespace connect_sim_test
}  // namespace zarn::sdk::test

namespace zarn::sdk::test {
namespace connect_sim_test {  // its own names in the unity unit it shares
namespace {

// Missing telemetry fields must not stop a connection. The serial number ZH1A0042 yields no side,
// so the context is stored with an empty one, a warning is logged and connect_open is still
// counted.
TEST(SdkManagerConnect, AConnectionWithoutAHandSideRegistersAnIncompleteTelemetryContextWithAWarning) {
  auto sim = start_sim("ZH1A0042", sim::DeviceType::Zh1);
  ASSERT_TRUE(sim);
  ManagerUnderTest t({sim.get()});
  log::Capture cap;
  ASSERT_TRUE(t.manager->connect_target(ConnectTarget::by_address(sim->udp_address()), "cli", quick()));
  // The message says that the connection context is incomplete and that connect_open will lack
  // these common fields. Here device_side is the empty one; the type and the firmware version are
  // known.
  EXPECT_TRUE(cap.contains(log::Level::Warn, "zarn_sdk::manager",
                           "Telemetry: 设备 'cli' 的连接上下文不完整 (device_type=3, device_side='', "
                           "firmware_version='2.8.0')，connect_open 将缺少这些公共字段"));
  // A device without a device_mode resource is an ordinary case, so it is logged at Debug and is
  // not part of the warning above.
  EXPECT_TRUE(cap.contains(log::Level::Debug, "zarn_sdk::manager",
                           "Telemetry: device_mode resource unavailable at 'device_mode'"));
  EXPECT_EQ(t.telemetry->context("ZH1A0042"),
            (ConnectionContext{.device_type = 3, .side = "", .firmware_version = "2.8.0", .device_mode = {}}));
  EXPECT_EQ(t.telemetry->count("behavior.connect_open"), 1u);
}

}  // namespace
}  // namespace connect_sim_test
}  // namespace zarn::sdk::test

namespace zarn::sdk::test {
namespace connect_sim_test {  // its own names in the unity unit it shares
namespace {

// The USB route end to end: the scan yields a serial port, the serial number selects it, and the
// link opens over that port.
TEST(SdkManagerConnect, ADeviceOnAUsbSerialPortIsConnectedBySerialNumber) {
  sim::SimOptions o;
  o.identity.type = sim::DeviceType::Glove;
  o.identity.sn = "ZG1K0005";
  // Without a UDP port and with a pseudo-terminal instead, the simulator stands in for a device on
  // a serial line, so the connect can't succeed over the network by accident.
  o.udp_port = std::nullopt;
  o.pty = true;
  o.heartbeat_grant_ms = kSteadyGrantMs;
  auto started = sim::Simulator::start(std::move(o));
  ASSERT_TRUE(started) << started.error().message();
  auto sim = std::move(*started);
  client::DeviceManager client;
  // The path is optional and is dereferenced unchecked, which relies on `pty` having been set
  // before the start. It is copied so that the scan function can keep its own string.
  const std::string pty = *sim->pty_path();
  SdkManager m(SdkManagerOptions{.client = &client,
                                 .scan = [pty] { return usb_scan_of({pty}); },
                                 .telemetry = std::make_shared<RecordedConnectionTelemetry>(),
                                 .shared_routes = nullptr,
                                 .users = nullptr,
                                 .background = nullptr});
  auto dev = m.connect_target(ConnectTarget::by_sn("ZG1K0005"), "glove", quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  EXPECT_EQ(dev->client_device()->endpoint().transport, client::TransportKind::Usb);
  EXPECT_EQ(dev->client_device()->endpoint().address, pty);
  EXPECT_EQ(dev->type_code(), kDeviceGlove);
  ASSERT_TRUE(m.disconnect("glove"));
}

}  // namespace
}  // namespace connect_sim_test
}  // namespace zarn::sdk::test

namespace zarn::sdk::test {
namespace connect_sim_test {  // its own names in the unity unit it shares
namespace {

// Connecting reads device_mode into the telemetry context, and the schema id decides whether the
// value is accepted: 0x0001 and 0x0000 give 5, while 0x0002 gives no value and a warning.
TEST(SdkManagerConnect, TheDeviceModeOfTheTelemetryContextIsATypedReadOfAU8) {
  struct Case {
    std::string name;
    std::uint16_t schema_id;
    std::optional<std::uint8_t> mode;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {"a u8", 0x0001, 5, ""},
      {"an id of no schema", 0x0000, 5, ""},
      {"a u16", 0x0002, std::nullopt,
       "Telemetry: device_mode read failed: Schema mismatch at 'device_mode': expected 0x0001, got 0x0002"},
  };
  for (const auto& c : cases) {
    // A fresh simulator and manager for each case keep the resource, the recorded context and the
    // registered name of one case out of the next.
    auto sim = start_sim("ZH2K0001");
    ASSERT_TRUE(sim);
    sim::Resource mode;
    mode.path = "device_mode";
    mode.resource_id = 0x0F00;
    mode.schema_id = c.schema_id;
    mode.access = sim::Access::Get;
    // The byte is the same in all cases, so decoding can't tell them apart; what makes the u16
    // case fail is the comparison of schema ids.
    mode.value = {0x05};  // postcard: 5 as a u8 and as a u16
    // The resource has to be in place before the connect, because the context checked below is
    // filled in while connecting.
    ASSERT_TRUE(sim->model().add_resource(mode)) << c.name;
    ManagerUnderTest t({sim.get()});
    log::Capture cap;
    // The connect must succeed in the mismatch case too: an unreadable mode costs one telemetry
    // field, not the connection.
    ASSERT_TRUE(t.manager->connect_target(ConnectTarget::by_address(sim->udp_address()), "cli", quick())) << c.name;
    // Stops the test if no context was stored, since the next line dereferences the optional.
    ASSERT_TRUE(t.telemetry->context("ZH2K0001")) << c.name;
    EXPECT_EQ(t.telemetry->context("ZH2K0001")->device_mode, c.mode) << c.name;
    if (c.warning.empty()) {
      // An accepted value must leave no warning that mentions device_mode at all, which is
      // stricter than looking for one particular text.
      EXPECT_FALSE(cap.contains(log::Level::Warn, "zarn_sdk::manager", "device_mode")) << c.name;
    } else {
      EXPECT_TRUE(cap.contains(log::Level::Warn, "zarn_sdk::manager", c.warning)) << c.name;
    }
  }
}

}  // namespace
}  // namespace connect_sim_test
}  // namespace zarn::sdk::test
