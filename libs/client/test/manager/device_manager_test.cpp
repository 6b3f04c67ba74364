/*
 * Checks the manager's bookkeeping with no device or network behind it. Records over a fake
 * backend are registered, removed and replaced, and each test compares the alias list, the
 * backend's disconnect count and the events that a subscriber gets. Whether an alias is free
 * depends on what the backend of its registered record reports at that moment, so tests steer the
 * outcome by flipping that flag. Events are read without waiting, because a removal has sent its
 * event by the time it returns.
 */
#include "zarn/client/manager/device_manager.hpp"

#include <gtest/gtest.h>

#include "fake_backend.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::test {
namespace {

using Aliases = std::vector<std::pair<std::string, std::string>>;

// Empties the receiver without waiting and keeps the events in order. A lag notice is skipped
// without a trace, so a test about lost events has to read the receiver itself.
std::vector<ConnectionEvent> drain(rt::broadcast::Receiver<ConnectionEvent>& rx) {
  std::vector<ConnectionEvent> out;
  while (auto e = rx.try_recv()) {
    if (*e) out.push_back(**e);
  }
  return out;
}

// The fake counterpart of a takeover: the second record is refused while the first reports a
// connection and accepted once it does not.
TEST(DeviceManager, AnAliasIsTakenFreeRefusedWhileConnectedAndTakenOverOnceDropped) {
  DeviceManager m;
  rt::log::Capture cap;
  FakeDevice first = fake_device("left", "ZH2J0001");
  ASSERT_TRUE(m.register_custom("left", first.record));

  FakeDevice second = fake_device("left", "ZH2J0002");
  auto refused = m.register_custom("left", second.record);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Protocol error: Alias 'left' already in use by a connected device");
  EXPECT_EQ(m.aliases(), (Aliases{{"left", "ZH2J0001"}})) << "the first registration stays";
  // A refused registration must not touch the record that holds the alias, so its backend was not
  // told to disconnect.
  EXPECT_EQ(first.backend->disconnects, 0);

  first.backend->connected = false;  // its session ended by itself
  ASSERT_TRUE(m.register_custom("left", second.record));
  EXPECT_EQ(m.aliases(), (Aliases{{"left", "ZH2J0002"}}));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, "zarn_client::manager",
                           "Replacing disconnected device 'left' (old sn: ZH2J0001) with new connection (sn: ZH2J0002)"));

  // The replaced record is not the one a removal acts on any more.
  EXPECT_EQ(*m.remove_if_current("left", first.record, DisconnectReason::UserInitiated), false);
  // The failed removal by the old record left the new entry in place.
  EXPECT_EQ(m.aliases().size(), 1u);
}

// A disconnect does four things: it drops the alias, tells the backend once, sends one event with
// the given reason, and leaves the record closed for those who still hold it.
TEST(DeviceManager, DisconnectRemovesBothEntriesClosesTheBackendAndAnnouncesIt) {
  DeviceManager m;
  FakeDevice d = fake_device("right", "ZH2K0001");
  ASSERT_TRUE(m.register_custom("right", d.record));
  auto rx = m.subscribe_events();

  // This succeeds although the fake backend returns an error from its disconnect.
  ASSERT_TRUE(m.disconnect("right", DisconnectReason::HeartbeatTimeout));
  EXPECT_TRUE(m.aliases().empty());
  EXPECT_EQ(d.backend->disconnects, 1);
  EXPECT_EQ(drain(rx), (std::vector{ConnectionEvent::disconnected(DisconnectReason::HeartbeatTimeout, "right",
                                                                  "ZH2K0001")}));
  EXPECT_FALSE(DeviceManager::is_connected(*d.record)) << "a holder of the record sees it closed";

  // An alias that is not registered (any more): success, no event.
  ASSERT_TRUE(m.disconnect("right", DisconnectReason::UserInitiated));
  // An alias that was never registered is treated like one already removed, so a caller may
  // disconnect without checking first.
  ASSERT_TRUE(m.disconnect("never", DisconnectReason::UserInitiated));
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(d.backend->disconnects, 1);
}

// The match is by record and not by alias or serial number: both records carry the same two texts,
// yet just the registered one can be removed. This keeps the holder of an old record from closing
// a newer connection.
TEST(DeviceManager, RemovalsIfCurrentActOnlyOnTheVeryRecord) {
  DeviceManager m;
  FakeDevice d = fake_device("glove", "ZG1J0001");
  FakeDevice other = fake_device("glove", "ZG1J0001");  // the same device, another record
  ASSERT_TRUE(m.register_custom("glove", d.record));
  auto rx = m.subscribe_events();

  EXPECT_EQ(*m.remove_if_current("glove", other.record, DisconnectReason::UserInitiated), false);
  // Not being current is a normal outcome here: a success with an empty optional, not an error.
  EXPECT_EQ(m.detach_if_current("glove", other.record).value(), std::nullopt);
  EXPECT_EQ(m.aliases().size(), 1u);
  EXPECT_EQ(d.backend->disconnects, 0);
  EXPECT_TRUE(drain(rx).empty());

  // Detach: removed and closed, no event.
  EXPECT_EQ(m.detach_if_current("glove", d.record).value(), std::optional<std::string>("ZG1J0001"));
  EXPECT_TRUE(m.aliases().empty());
  EXPECT_EQ(d.backend->disconnects, 1);
  EXPECT_TRUE(drain(rx).empty());

  // Remove: removed and closed, with the event.
  d.backend->connected = true;
  // The same record may be registered again after its removal, once its backend reports a
  // connection.
  ASSERT_TRUE(m.register_custom("glove", d.record));
  EXPECT_EQ(*m.remove_if_current("glove", d.record, DisconnectReason::TransportError), true);
  EXPECT_EQ(drain(rx), (std::vector{ConnectionEvent::disconnected(DisconnectReason::TransportError, "glove",
                                                                  "ZG1J0001")}));
  // The second removal finds nothing and gives false, so just one caller gets true for a given
  // registration.
  EXPECT_EQ(*m.remove_if_current("glove", d.record, DisconnectReason::TransportError), false);
}

// Each receiver has its own position in the stream of events: the early one gets all three, while
// the late one, made after d0 was removed, gets d1 and d2.
TEST(DeviceManager, EverySubscriberSeesTheEventsSentSinceItSubscribedInOrder) {
  DeviceManager m;
  std::vector<FakeDevice> devices;
  for (int i = 0; i < 3; ++i) {
    devices.push_back(fake_device("d" + std::to_string(i), "SN" + std::to_string(i)));
    ASSERT_TRUE(m.register_custom(devices.back().record->alias(), devices.back().record));
  }
  auto early = m.subscribe_events();
  ASSERT_TRUE(m.disconnect("d0", DisconnectReason::UserInitiated));
  auto late = m.subscribe_events();
  ASSERT_TRUE(m.disconnect("d1", DisconnectReason::HeartbeatTimeout));
  ASSERT_TRUE(m.disconnect("d2", DisconnectReason::ChannelClosed));

  auto aliases_of = [](const std::vector<ConnectionEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.alias);
    return out;
  };
  EXPECT_EQ(aliases_of(drain(early)), (std::vector<std::string>{"d0", "d1", "d2"}));
  EXPECT_EQ(aliases_of(drain(late)), (std::vector<std::string>{"d1", "d2"})) << "no event from before it subscribed";
}

// The manager does not wait for slow readers. Each round sends one event, the one for the
// disconnect, so 70 are sent while nobody reads. 64 of them are kept, and the first read reports
// the 6 lost ones, SN0 to SN5.
TEST(DeviceManager, ASlowSubscriberLosesTheOldestEventsAndIsToldHowMany) {
  DeviceManager m;
  auto rx = m.subscribe_events();
  for (int i = 0; i < 70; ++i) {
    FakeDevice d = fake_device("a", "SN" + std::to_string(i));
    ASSERT_TRUE(m.register_custom("a", d.record));
    ASSERT_TRUE(m.disconnect("a", DisconnectReason::UserInitiated));
  }
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  // The notice takes the place of an event for one read; the reads after it go on with the events
  // still kept.
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().lagged, 6u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->serial_number, "SN6") << "then the oldest kept";
}

// A new slot counts one subscriber from the start, before anyone has called subscribe on its
// sender. With room for one message, a slow reader gets the newest data and not a backlog.
TEST(DeviceManager, AStreamSlotStartsWithOneSubscriberAndRoomForOneMessage) {
  StreamSlot slot = new_stream_slot(42, 3);
  EXPECT_EQ(slot.stream_id, 42);
  EXPECT_EQ(slot.flag, 3);
  EXPECT_EQ(slot.subscribers, 1u);
  EXPECT_EQ(slot.reserved, 0);
  auto rx = slot.sender.subscribe();
  // Messages are shared pointers to constant bytes, so readers can share one buffer without
  // copying it.
  ASSERT_TRUE(slot.sender.send(std::make_shared<const std::vector<std::uint8_t>>(1, 1)));
  ASSERT_TRUE(slot.sender.send(std::make_shared<const std::vector<std::uint8_t>>(1, 2)));
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value() && !first->has_value());
  EXPECT_EQ(first->error().lagged, 1u) << "room for one: the older message is gone";
  EXPECT_EQ(*rx.try_recv()->value(), (std::vector<std::uint8_t>{2}));
}

// Comparing addresses shows that both calls give the same object, not two equal ones.
TEST(DeviceManager, TheProcessWideManagerIsOne) { EXPECT_EQ(&DeviceManager::manager(), &DeviceManager::manager()); }

}  // namespace
}  // namespace zarn::client::test
