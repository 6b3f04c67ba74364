// Connecting, disconnecting and replacing devices against the simulator, with the events they send.

#include <gtest/gtest.h>

#include "sim_support.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client::test {
namespace {

using Aliases = std::vector<std::pair<std::string, std::string>>;

// Polls the receiver until an event arrives or the time runs out, since try_recv does not wait. An
// empty result means that nothing came in time or that the receiver reported an error; the error
// also fails the test, so the two can be told apart in the output.
std::optional<ConnectionEvent> next_event(rt::broadcast::Receiver<ConnectionEvent>& rx,
                                          std::chrono::milliseconds within = 3s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (auto e = rx.try_recv()) {
      // There are two layers here: the optional says whether anything was queued, and the expected
      // inside it holds either the event or the receive error. The first star reaches the
      // expected, the second the event.
      if (*e) return **e;
      ADD_FAILURE() << e->error().to_string();
      return std::nullopt;
    }
    // The short pause keeps the loop from spinning, and an event is noticed about 5 ms after it
    // arrives at the latest.
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Builds options for a simulator with a chosen serial number, so that a test with two devices can
// tell them apart in aliases and events. With no grant passed, the heartbeat option stays empty.
sim::SimOptions serial(std::string sn, std::optional<std::uint16_t> heartbeat_grant_ms = std::nullopt) {
  sim::SimOptions o;
  o.identity.sn = std::move(sn);
  o.heartbeat_grant_ms = heartbeat_grant_ms;
  return o;
}

// Follows one record through its whole life. Each step is checked from three sides: the manager's
// alias list, the record the caller still holds, and what the simulator saw.
TEST(ManagerConnect, ConnectRegistersNegotiatesAnnouncesAndDisconnectUndoesIt) {
  auto device = start_device();
  ASSERT_TRUE(device);
  DeviceManager m;
  // The subscription must come before the connect, because a receiver gets just the events sent
  // after it was made.
  auto events = m.subscribe_events();

  auto dev = m.connect("right", device->udp_address(), quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  // The call passed an alias and an address but no serial number, so the one in the event was
  // learned from the device.
  EXPECT_EQ(next_event(events), ConnectionEvent::connected(DeviceTransport::Udp, "right", "ZH2K0001"));
  EXPECT_EQ(m.aliases(), (Aliases{{"right", "ZH2K0001"}}));
  EXPECT_TRUE(DeviceManager::is_connected(**dev));
  EXPECT_EQ((*dev)->alias(), "right");
  EXPECT_EQ((*dev)->serial_number(), "ZH2K0001");
  // A connect by plain address builds the endpoint itself: the device's serial number is filled
  // in, the optional third field stays empty and the last one is 0.
  EXPECT_EQ((*dev)->endpoint(),
            (DeviceEndpoint{device->udp_address(), "ZH2K0001", std::nullopt, DeviceTransport::Udp, 0}));
  ASSERT_TRUE((*dev)->device_info().has_value());
  EXPECT_EQ((*dev)->device_info()->device_type, 2);
  EXPECT_FALSE((*dev)->capability().resources.empty());
  EXPECT_FALSE((*dev)->upgrade_guard().held()) << "the guards are free after a connect";
  EXPECT_FALSE((*dev)->tactile_calibration_guard().held());

  auto late = m.subscribe_events();  // made after the connect: does not see it
  // Both receivers must get this event, although they subscribed at different times.
  ASSERT_TRUE(m.disconnect("right", DisconnectReason::UserInitiated));
  EXPECT_EQ(next_event(events), ConnectionEvent::disconnected(DisconnectReason::UserInitiated, "right", "ZH2K0001"));
  EXPECT_EQ(next_event(late), ConnectionEvent::disconnected(DisconnectReason::UserInitiated, "right", "ZH2K0001"));
  EXPECT_TRUE(m.aliases().empty());
  EXPECT_FALSE(DeviceManager::is_connected(**dev)) << "a holder of the record sees it closed";
  EXPECT_TRUE(saw(*device, msg::DISCONNECT));
  // Session id 0 on the simulator means it holds no session any more, so the disconnect took
  // effect on both ends.
  EXPECT_EQ(device->session().session_id, 0u);

  // Nothing more: the closed session's heartbeat does not announce a loss.
  std::this_thread::sleep_for(600ms);
  // The pause above gives a leftover heartbeat time to report a loss. One look without waiting is
  // therefore enough here.
  EXPECT_FALSE(events.try_recv().has_value());
  ASSERT_TRUE(m.disconnect("right", DisconnectReason::UserInitiated)) << "no longer registered: success";
  EXPECT_FALSE(events.try_recv().has_value());
}

// An alias belongs to its first device for as long as that one is connected. Once the connection
// is lost the record stays listed, but a new connect under the same alias may replace it.
TEST(ManagerConnect, ALiveAliasIsRefusedAndADroppedOneIsTakenOver) {
  auto first = start_device(serial("ZH2K0001", kShortGrantMs));  // its loss is waited for
  auto second = start_device(serial("ZH2K0002"));
  ASSERT_TRUE(first && second);
  DeviceManager m;
  // The capture must exist before the replacement happens, because the log line about it is
  // checked afterwards.
  rt::log::Capture cap;
  auto events = m.subscribe_events();

  auto a = m.connect("hand", first->udp_address(), quick());
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  // Takes the connected event of the first device off the queue, so the later checks see just what
  // follows.
  ASSERT_TRUE(next_event(events).has_value());

  // The second device is reachable and a session with it does get opened; the DISCONNECT checked
  // below shows that the refusal closes that session again.
  auto refused = m.connect("hand", second->udp_address(), quick());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Protocol error: Alias 'hand' already in use by a connected device");
  EXPECT_EQ(m.aliases(), (Aliases{{"hand", "ZH2K0001"}}));
  EXPECT_TRUE(DeviceManager::is_connected(**a)) << "the first registration is intact";
  EXPECT_TRUE(saw(*second, msg::DISCONNECT)) << "the refused device's session is closed";
  // Since no event is expected, this waits out its full time. That is why it uses 200 ms and not
  // the default 3 s.
  EXPECT_FALSE(next_event(events, 200ms).has_value());

  // The first device goes away: its heartbeat announces the loss; the record stays, not connected.
  first->disconnect();
  // The loss is noticed by the heartbeat and not by a call, so this has to wait. The short grant
  // given to the first simulator keeps that wait small.
  auto lost = next_event(events);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(*lost, ConnectionEvent::disconnected(DisconnectReason::HeartbeatTimeout, "hand", "ZH2K0001"));
  EXPECT_FALSE(DeviceManager::is_connected(**a));
  // A loss does not remove the entry. The alias still names the old serial number until a
  // disconnect or a takeover, so a listed alias is no proof of a live connection; is_connected is.
  EXPECT_EQ(m.aliases(), (Aliases{{"hand", "ZH2K0001"}}));

  auto b = m.connect("hand", second->udp_address(), quick());
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  // The takeover announces just the new connection. The old record's loss was already reported by
  // its heartbeat and is not sent a second time.
  EXPECT_EQ(next_event(events), ConnectionEvent::connected(DeviceTransport::Udp, "hand", "ZH2K0002"));
  EXPECT_EQ(m.aliases(), (Aliases{{"hand", "ZH2K0002"}}));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, "zarn_client::manager",
                           "Replacing disconnected device 'hand' (old sn: ZH2K0001) with new connection (sn: ZH2K0002)"));

  // Removals by the old record do nothing now; by the new one they act.
  EXPECT_EQ(*m.remove_if_current("hand", *a, DisconnectReason::UserInitiated), false);
  // The star opens the expected, and the bool inside says whether this very record was registered
  // and got removed. The old record gives false even though its alias is in use again.
  EXPECT_EQ(*m.remove_if_current("hand", *b, DisconnectReason::UserInitiated), true);
  EXPECT_EQ(next_event(events), ConnectionEvent::disconnected(DisconnectReason::UserInitiated, "hand", "ZH2K0002"));
  EXPECT_TRUE(saw(*second, msg::DISCONNECT));
}

// Connecting with a ready endpoint keeps that endpoint as given, where a plain address would have
// one built for it.
TEST(ManagerConnect, ADiscoveredEndpointKeepsItsRecordAndNamesItsTransport) {
  auto device = start_device();
  ASSERT_TRUE(device);
  DeviceManager m;
  auto events = m.subscribe_events();
  // The host text and the 7 differ from what a connect by address fills in (empty and 0), so
  // equality below shows that the given endpoint was kept and not rebuilt.
  const DeviceEndpoint endpoint{device->udp_address(), "ZH2K0001", "127.0.0.1", DeviceTransport::Udp, 7};
  // The second argument is a fallback serial number. It goes unused here because the device
  // reports its own.
  auto dev = m.connect_endpoint("found", "ignored-fallback", endpoint, quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  EXPECT_EQ((*dev)->endpoint(), endpoint);
  EXPECT_EQ((*dev)->serial_number(), "ZH2K0001") << "the device's own serial number";
  EXPECT_EQ(next_event(events), ConnectionEvent::connected(DeviceTransport::Udp, "found", "ZH2K0001"));
  // Success carries an optional: the serial number if this record was the registered one and was
  // removed, empty if it was not.
  auto detached = m.detach_if_current("found", *dev);
  ASSERT_TRUE(detached.has_value());
  EXPECT_EQ(*detached, std::optional<std::string>("ZH2K0001"));
  EXPECT_TRUE(saw(*device, msg::DISCONNECT));
  EXPECT_FALSE(next_event(events, 200ms).has_value()) << "a detach sends no event";

  struct Refusal {
    DeviceTransport transport;
    const char* text;
  };
  for (const Refusal& r :
       {Refusal{DeviceTransport::CppNative,
                "Protocol error: Cannot create protocol connection for CppNative transport. Use SdkManager::connect "
                "with ConnectTarget::CppNative instead."}}) {
    // The refusal depends on the transport alone. The message points the caller to the other way
    // of connecting, so its exact text is part of what is checked.
    auto refused = m.connect_endpoint("other", "SN", DeviceEndpoint{"zenoh://SN", "SN", std::nullopt, r.transport, 0});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), r.text);
  }
  // "found" was detached above and "other" never got registered, so no entry may be left.
  EXPECT_TRUE(m.aliases().empty());
}

// connect is a blocking call, so what it may do depends on the thread it is called from: it is
// refused inside a current-thread runtime, and works from a multi-thread worker.
TEST(ManagerConnect, ByTheRuntimeOfTheCallingThread) {
  auto device = start_device();
  ASSERT_TRUE(device);
  DeviceManager m;

  // A current-thread runtime cannot block: refused, and nothing reaches the device.
  auto single = rt::Runtime::current_thread();
  // The coroutine takes its data as parameters, not captures. The address is copied into the
  // coroutine's frame, while the manager is passed by reference and outlives the call because
  // block_on waits for the end.
  auto refused = single->block_on([](DeviceManager& dm, std::string address) -> asio::awaitable<ClientError> {
    auto d = dm.connect("rt", address, quick());
    co_return d ? ClientError{} : d.error();
  }(m, device->udp_address()));
  EXPECT_EQ(refused.kind, ClientError::Kind::CurrentThreadRuntimeNotSupported);
  // An empty log shows that the refusal comes before the first frame, so there is no session to
  // close on the device.
  EXPECT_TRUE(device->log().received().empty());
  EXPECT_TRUE(m.aliases().empty());

  // From a worker of a multi-thread runtime the connect and its negotiation block in place; the device is
  // then used and closed from this plain thread.
  rt::RuntimeOptions o;
  o.workers = 2;
  auto pool = rt::Runtime::multi_thread(o).value();
  // A failed connect comes back as a null pointer, which the assertion below catches before the
  // record is used.
  auto dev = pool->block_on(
      [](DeviceManager& dm, std::string address) -> asio::awaitable<std::shared_ptr<ClientDevice>> {
        auto d = dm.connect("rt", address, quick());
        co_return d ? *d : nullptr;
      }(m, device->udp_address()));
  ASSERT_TRUE(dev);
  EXPECT_FALSE(dev->capability().resources.empty());
  EXPECT_TRUE(DeviceManager::is_connected(*dev));
  ASSERT_TRUE(m.disconnect("rt", DisconnectReason::UserInitiated));
  EXPECT_TRUE(saw(*device, msg::DISCONNECT));
}

// The interval has a hard lower bound and a soft upper one: 99 ms is an error and 100 ms is
// accepted, while 3600 s passes silently and one nanosecond more is accepted with a warning. An
// empty interval is accepted too.
TEST(ManagerConnect, OptionsAreValidatedByTheirTimeSyncInterval) {
  using std::chrono::nanoseconds;
  struct Case {
    std::optional<nanoseconds> interval;
    const char* error;  // empty: accepted
    bool warns;
  };
  // Zero is also below 100 ms but has a message of its own, so it has to be tested before the
  // lower bound.
  const Case cases[] = {
      {std::chrono::seconds(0), "auto_time_sync_interval cannot be zero; use None to disable", false},
      {std::chrono::milliseconds(99), "auto_time_sync_interval must be >= 100ms", false},
      {std::chrono::milliseconds(100), "", false},
      {std::chrono::seconds(3600), "", false},
      {std::chrono::seconds(3600) + nanoseconds(1), "", true},
      {std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the warning count from including earlier cases.
    rt::log::Capture cap;
    ConnectOptions o;
    o.auto_time_sync_interval = c.interval;
    auto v = validate(o);
    if (*c.error == '\0') {
      ASSERT_TRUE(v.has_value()) << v.error().to_string();
      // Validation hands the options back unchanged, also when it warns: the long interval is not
      // cut down to the limit.
      EXPECT_EQ(*v, o);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().kind, ClientError::Kind::InvalidConfig);
      EXPECT_EQ(v.error().text, c.error);
    }
    EXPECT_EQ(cap.count(rt::log::Level::Warn, "zarn_client::device", "Device clock may drift noticeably"),
              c.warns ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zarn::client::test
