// The UDP route against simulators on loopback, the guarded Zenoh route, and the whole scan.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../zenoh/session_fixture.hpp"
#include "zarn/client/discovery/scan.hpp"
#include "zarn/client/discovery/zenoh_scan.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;
using namespace std::chrono_literals;
// The capture assertions below filter on this target, so records the transport layer logs under
// its own target are not counted with them.
constexpr std::string_view kTarget = "zarn_client::discovery";

// Starts a simulator with UDP discovery, a pseudo-terminal or both. Discovery asks for port 0, and
// the tests read the port actually in use back from discovery_port(), so no fixed number can
// collide. On a failed start it records the failure and returns null, which is why callers assert
// on the pointer before they use it.
std::unique_ptr<sim::Simulator> start_sim(std::string sn, bool udp, bool pty) {
  sim::SimOptions o;
  o.identity.sn = std::move(sn);
  if (udp) o.discovery_port = 0;
  if (!udp) o.udp_port.reset();
  o.pty = pty;
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// The interface list is captured by value, so the callback stays valid after this function
// returns. The target is loopback instead of a broadcast address, so one scan reaches just the
// simulator listening on the given port.
UdpScanOptions loopback_scan(std::uint16_t port, std::vector<LocalInterface> interfaces = {{"lo", "127.0.0.1"}}) {
  UdpScanOptions o;
  o.list_interfaces = [interfaces] { return interfaces; };
  o.target = "127.0.0.1";
  o.port = port;
  o.wait = 200ms;
  return o;
}

TEST(UdpBroadcastDiscover, AsksForRepliesOnItsOwnPortAndGathersThem) {
  auto sim = start_sim("ZH2-10", true, false);
  ASSERT_TRUE(sim);
  const std::uint16_t port = *sim->discovery_port();
  log::Capture cap;
  auto replies = udp_broadcast_discover("127.0.0.1", "127.0.0.1", port, 200ms);
  ASSERT_TRUE(replies.has_value()) << replies.error().to_string();
  ASSERT_EQ(replies->size(), 1u);
  const auto& [bytes, from] = replies->front();
  EXPECT_TRUE(from.to_string().starts_with("127.0.0.1:")) << from.to_string();
  auto reply = parse_discover_reply(bytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sn, "ZH2-10");
  EXPECT_EQ(reply->address, sim->udp_address());

  // The request named the reply socket's port, which the record of the exchange gives.
  auto got = sim->log().received();
  // A single entry shows that one request was enough and nothing was resent during the 200 ms
  // window.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].link, sim::LinkKind::Discovery);
  EXPECT_EQ(got[0].header.seq, 1u);
  // The records are held in a local so that the iterator found below and the end it is compared
  // with belong to the same vector.
  auto sent = cap.records();
  auto it = std::find_if(sent.begin(), sent.end(), [](const log::Record& r) {
    return r.target == "zarn_client::transport::udp" && r.message.starts_with("UDP broadcast: sent to ");
  });
  ASSERT_NE(it, sent.end());
  EXPECT_TRUE(it->message.starts_with("UDP broadcast: sent to 127.0.0.1:" + std::to_string(port) + " from Some(127.0.0.1:"))
      << it->message;
  // Byte 0 is skipped and the rest is read as 7-bit groups, lowest first, with the top bit of each
  // byte masked off. Port 50000 arrives as D0 86 03: 0x50 + (6 << 7) + (3 << 14) = 80 + 768 +
  // 49152. Fewer than two bytes would leave no port to decode.
  ASSERT_GE(got[0].payload.size(), 2u);
  std::uint32_t reply_port = 0;
  for (std::size_t i = 1, shift = 0; i < got[0].payload.size(); ++i, shift += 7) {
    reply_port |= static_cast<std::uint32_t>(got[0].payload[i] & 0x7F) << shift;
  }
  // The fixed words in front of the digits make the whole number count: a logged 150000 could not
  // pass for 50000.
  EXPECT_TRUE(it->message.ends_with(", reply on port " + std::to_string(reply_port))) << it->message;
}

TEST(UdpBroadcastDiscover, ASocketThatCannotBeSetUpIsAnIoError) {
  // The first string does not parse as an address and the second parses but cannot be bound. Both
  // must come back as Io, although TransportError has a separate kind for invalid addresses.
  for (const char* bind : {"not-an-address", "192.0.2.1"}) {  // the second is no address of this host
    auto r = udp_broadcast_discover(bind, "127.0.0.1", 9, 50ms);
    ASSERT_FALSE(r.has_value()) << bind;
    EXPECT_EQ(r.error().kind, TransportError::Kind::Io) << bind;
  }
}

TEST(UdpScan, EveryDeviceOnEveryInterfaceOnce) {
  auto sim = start_sim("ZH2-11", true, false);
  ASSERT_TRUE(sim);
  log::Capture cap;
  // The same interface twice: the second sighting is no nearer and is dropped.
  auto records = udp_scan(loopback_scan(*sim->discovery_port(), {{"lo", "127.0.0.1"}, {"lo:1", "127.0.0.1"}}));
  const DiscoveryRecord expected{sim->udp_address(), "ZH2-11", "127.0.0.1", TransportKind::Udp, DeviceType::Zh2Hand};
  EXPECT_EQ(records, std::vector{expected});
  // Both names appear in the log, so the repeated address is still scanned and the duplicate goes
  // only when results are merged.
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "Broadcast from lo (127.0.0.1)"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "Broadcast from lo:1 (127.0.0.1)"));
  // Each interface logs its own count before merging, hence two lines of one device for a single
  // record.
  EXPECT_EQ(cap.count(log::Level::Debug, kTarget, "UDP scan: found 1 devices"), 2u);

  // An interface whose socket cannot be bound adds nothing and the others still count.
  records = udp_scan(loopback_scan(*sim->discovery_port(), {{"gone", "192.0.2.1"}, {"lo", "127.0.0.1"}}));
  EXPECT_EQ(records.size(), 1u);
}

TEST(UdpScan, ManyInterfacesShareOneWindow) {
  auto sim = start_sim("ZH2-12", true, false);
  ASSERT_TRUE(sim);
  std::vector<LocalInterface> interfaces;
  for (int i = 0; i < 20; ++i) interfaces.push_back({"lo:" + std::to_string(i), "127.0.0.1"});
  log::Capture cap;
  const auto started = std::chrono::steady_clock::now();
  auto records = udp_scan(loopback_scan(*sim->discovery_port(), interfaces));
  const auto took = std::chrono::steady_clock::now() - started;
  const DiscoveryRecord expected{sim->udp_address(), "ZH2-12", "127.0.0.1", TransportKind::Udp, DeviceType::Zh2Hand};
  EXPECT_EQ(records, std::vector{expected});
  // Each interface heard the device; one after the other they would have taken 20 windows (4 s).
  EXPECT_EQ(cap.count(log::Level::Debug, kTarget, "UDP scan: found 1 devices"), 20u);
  // The bound lies between one 200 ms window and the 4 s of a sequential scan, which leaves a slow
  // machine ten windows of time without letting sequential behaviour pass.
  EXPECT_LT(took, 2s);
}

// Runs the guarded Zenoh route with a scan that blocks until released.
struct Wedge {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m. It is never set back, so a scan entered after release() returns at once.
  bool released = false;
  // Atomic because the test thread polls it without taking m.
  std::atomic<int> started{0};

  // Builds a callable that returns its own copy of result once released. It holds a plain pointer
  // to this Wedge, so the Wedge must outlive the scan thread: release it, then wait for the scan
  // to end before letting it go.
  std::function<std::vector<DiscoveryRecord>()> scan(std::vector<DiscoveryRecord> result) {
    return [this, result] {
      // Counted before blocking, so a nonzero value tells the test that the scan is really inside
      // the guard.
      ++started;
      std::unique_lock lock(m);
      // The predicate covers both spurious wakeups and a release that came before the wait began.
      cv.wait(lock, [&] { return released; });
      return result;
    };
  }
  void release() {
    {
      // The flag changes under the mutex so that a waiter cannot check it, miss the notification
      // and then sleep forever. The inner scope drops the lock before waking anyone.
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
};

// The in-flight flag is shared by all tests in the process, so a scan left over from one test
// would make the next one skip its Zenoh route. Polls 500 times at 10 ms, about 5 s. A failed
// assertion here leaves only this helper; the calling test runs on, marked as failed.
void wait_until_no_scan_in_flight() {
  for (int i = 0; i < 500 && detail::zenoh_scan_in_flight().load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(detail::zenoh_scan_in_flight().load());
}

TEST(ZenohScanGuard, OneScanThreadAtATimeAndAWedgedOneIsAbandoned) {
  wait_until_no_scan_in_flight();
  auto wedge = std::make_shared<Wedge>();
  log::Capture cap;
  std::vector<DiscoveryRecord> first;
  // The guarded call blocks its caller until the scan ends or the limit passes, so it needs a
  // thread of its own while the test tries a second scan.
  std::thread t([&] { first = run_zenoh_scan_guarded(wedge->scan({zenoh_record("Z1")}), 5s); });
  while (wedge->started == 0) std::this_thread::sleep_for(1ms);

  // While it runs, a second guarded scan starts nothing.
  EXPECT_TRUE(run_zenoh_scan_guarded(wedge->scan({zenoh_record("Z2")}), 5s).empty());
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget,
                           "zenoh scan skipped: a previous scan thread is still in flight (possibly wedged)"));
  // Release has to come before the join, and well within the 5 s limit, or the first scan would be
  // given up and return nothing.
  wedge->release();
  // The thread writes first, so it may be read only after the join.
  t.join();
  EXPECT_EQ(first, std::vector{zenoh_record("Z1")});
  // Both callables count on the same Wedge, so 1 proves that the second was never run.
  EXPECT_EQ(wedge->started, 1);
  wait_until_no_scan_in_flight();

  // A scan past the hard wait: no records, the thread is left to finish, and until it has, every
  // scan skips its Zenoh route.
  auto stuck = std::make_shared<Wedge>();
  EXPECT_TRUE(run_zenoh_scan_guarded(stuck->scan({zenoh_record("Z3")}), 200ms).empty());
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget,
                           "zenoh scan hard-timeout after 200ms; abandoning wedged thread, no zenoh devices this "
                           "round (bug 7057673752)"));
  // The USB and UDP routes are stubbed to find nothing, so any record in the result could only
  // come from the Zenoh route.
  DiscoveryOptions o;
  o.usb.list_ports = []() -> std::expected<std::vector<SerialPortInfo>, std::string> { return {}; };
  o.udp.list_interfaces = [] { return std::vector<LocalInterface>{}; };
  o.zenoh_scan = [] { return std::vector{zenoh_record("Z4")}; };
  // Drops the skip warning from the first half of the test; otherwise the count below would be 2.
  cap.clear();
  EXPECT_TRUE(discovery_scan(o).empty());
  EXPECT_EQ(cap.count(log::Level::Warn, kTarget, "zenoh scan skipped"), 1u);
  // The abandoned thread still uses stuck, so it is released and waited for before the test ends.
  // The next scan then returns Z4, which shows that a timeout blocks the route only while the old
  // thread lives.
  stuck->release();
  wait_until_no_scan_in_flight();
  EXPECT_EQ(discovery_scan(o), std::vector{zenoh_record("Z4")});
}

TEST(ZenohScanGuard, AScanThatThrowsEndsWithoutResult) {
  wait_until_no_scan_in_flight();
  log::Capture cap;
  // The lambda needs its written return type: a body that only throws would otherwise deduce void.
  auto r = run_zenoh_scan_guarded(std::function<std::vector<int>()>([]() -> std::vector<int> {
    throw std::runtime_error("boom");
  }));
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, "zenoh scan thread ended without a result (panicked?)"));
  // The flag must clear after an exception too, or one failed scan would block later ones.
  wait_until_no_scan_in_flight();
}

TEST(ZenohScanThread, EveryAliveTokenOfThisUsersSessionsIsOneRecord) {
  (void)zenoh::testing::kRuntimeDir;
  auto holder = zenoh::Session::open({});
  ASSERT_TRUE(holder) << holder.error().to_string();
  // Keeps the tokens alive: clearing this vector later is what withdraws them, while the session
  // itself stays open.
  std::vector<zenoh::LivelinessToken> tokens;
  // Only the first two keys have the form zarn/<sn>/@alive. The third differs in its last segment
  // and the fourth in its first, so neither may give a record.
  for (const char* key : {"zarn/ZH2_030/@alive", "zarn/ZH2K0031/@alive", "zarn/ZH2_032/@status", "other/ZH2_033/@alive"}) {
    tokens.push_back(holder->declare_token(key).value());
  }
  wait_until_no_scan_in_flight();
  auto found = zenoh_scan_thread();
  // Sorting removes any dependence on the order of arrival. 'K' sorts before '_' in ASCII, so
  // ZH2K0031 comes first and ZH2_030 is found[1].
  std::ranges::sort(found, {}, [](const DiscoveryRecord& r) { return r.address; });
  EXPECT_EQ(found, (std::vector{zenoh_record("ZH2K0031"), zenoh_record("ZH2_030")}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].address, "zenoh://ZH2_030");
  EXPECT_EQ(found[1].transport, TransportKind::Zenoh);

  tokens.clear();
  // Withdrawal reaches other sessions with some delay, so the scan is repeated until it comes back
  // empty.
  EXPECT_TRUE(zenoh::testing::eventually([] { return zenoh_scan_thread().empty(); }, 5s)) << "a token gone is no record";
}

TEST(DiscoveryScan, JoinsTheRoutesDirectRecordsFirstAndLogsEachDevice) {
  wait_until_no_scan_in_flight();
  auto usb_dev = start_sim("ZH2.020", false, true);   // also announced through Zenoh below
  auto udp_dev = start_sim("ZH2-021", true, false);
  auto both = start_sim("ZH2-022", true, true);       // reachable over USB and UDP
  ASSERT_TRUE(usb_dev && udp_dev && both);
  const UsbPortProperties device{kDeviceUsbVendorId, kDeviceUsbProductId, std::nullopt, std::nullopt, std::nullopt};

  DiscoveryOptions o;
  o.usb.list_ports = [&]() -> std::expected<std::vector<SerialPortInfo>, std::string> {
    return std::vector<SerialPortInfo>{{*usb_dev->pty_path(), device}, {*both->pty_path(), device}};
  };
  // One target port reaches one simulator: the interface list is per simulator here.
  o.udp = loopback_scan(*udp_dev->discovery_port());
  // ZH2_020 names the same device as serial number ZH2.020 on USB, so matching must treat the dot
  // and the underscore as equal. ZH2_099 has no direct counterpart and is kept.
  o.zenoh_scan = [] { return std::vector{zenoh_record("ZH2_020"), zenoh_record("ZH2_099")}; };
  log::Capture cap;
  auto records = discovery_scan(o);

  // The order is USB in port-list order, then UDP, then what remains of Zenoh. ZH2-022 appears
  // through USB alone because the UDP scan targets the discovery port of udp_dev.
  const std::vector<DiscoveryRecord> expected{
      {*usb_dev->pty_path(), "ZH2.020", std::nullopt, TransportKind::Usb, DeviceType::Zh2Hand},
      {*both->pty_path(), "ZH2-022", std::nullopt, TransportKind::Usb, DeviceType::Zh2Hand},
      {udp_dev->udp_address(), "ZH2-021", "127.0.0.1", TransportKind::Udp, DeviceType::Zh2Hand},
      zenoh_record("ZH2_099"),
  };
  EXPECT_EQ(records, expected);
  std::vector<std::string> info;
  for (const auto& r : cap.records()) {
    if (r.level == log::Level::Info && r.target == kTarget) info.push_back(r.message);
  }
  EXPECT_EQ(info, (std::vector<std::string>{
                      "  - ZH2.020 (USB: " + *usb_dev->pty_path() + ")",
                      "  - ZH2-022 (USB: " + *both->pty_path() + ")",
                      "ZH2-021 (ip: " + udp_dev->udp_address() + ", via 127.0.0.1)",
                      "  - ZH2_099 (Zenoh: zenoh://ZH2_099)",
                  }));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "Found 2 USB devices"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "Found 1 UDP devices"));
  // Counted before duplicates are dropped, so ZH2_020 is included here though it is missing from
  // the result.
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "Found 2 Zenoh devices"));
  // The 4 is the length of the joined list: 2 USB, 1 UDP and the 1 Zenoh record that was kept.
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "discovery::scan UDP+USB count: 4"));
}

TEST(DiscoveryScan, NothingToFindGivesAnEmptyListAndZeroCounts) {
  wait_until_no_scan_in_flight();
  DiscoveryOptions o;
  o.usb.list_ports = []() -> std::expected<std::vector<SerialPortInfo>, std::string> { return {}; };
  o.udp.list_interfaces = [] { return std::vector<LocalInterface>{}; };
  o.zenoh_scan = [] { return std::vector<DiscoveryRecord>{}; };
  log::Capture cap;
  EXPECT_TRUE(discovery_scan(o).empty());
  std::vector<std::string> debug;
  for (const auto& r : cap.records()) {
    if (r.level == log::Level::Debug && r.target == kTarget && r.message.starts_with("Found")) debug.push_back(r.message);
  }
  // Comparing the whole vector also fixes the order of the summaries: USB, UDP, Zenoh.
  EXPECT_EQ(debug, (std::vector<std::string>{"Found 0 USB devices", "Found 0 UDP devices", "Found 0 Zenoh devices"}));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "discovery::scan UDP+USB count: 0"));
}

TEST(DiscoveryScan, ARouteThatThrowsContributesNothing) {
  wait_until_no_scan_in_flight();
  DiscoveryOptions o;
  o.usb.list_ports = []() -> std::expected<std::vector<SerialPortInfo>, std::string> {
    throw std::runtime_error("port listing blew up");
  };
  o.udp.list_interfaces = [] { return std::vector<LocalInterface>{}; };
  o.zenoh_scan = [] { return std::vector{zenoh_record("Z9")}; };
  log::Capture cap;
  EXPECT_EQ(discovery_scan(o), std::vector{zenoh_record("Z9")});
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "Scanning USB devices..."));
  // The route logged its start but no count: the exception ended it before its summary, while the
  // UDP and Zenoh routes still ran.
  EXPECT_FALSE(cap.contains(log::Level::Debug, kTarget, "Found 0 USB devices"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "Found 0 UDP devices"));
}

}  // namespace
}  // namespace zarn::client
