// Real-topic subscriptions over a fake client that counts the device streams it opens and gets back.

#include <gtest/gtest.h>

#include <thread>

#include "subscription_hub/fake_hub_client.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"
#include "zarn/sdk/subscription/subscription.hpp"

namespace zarn::sdk {
namespace real_test {  // its own names in the unity unit it shares
namespace {

using test::Bytes;
using test::hub::eventually;
using test::FakeHubClient;
namespace log = rt::log;
constexpr std::string_view kRealHubTarget = "zarn_sdk::subscription_hub";
// Under this schema the bare payload bytes used below are read as a sequence number, so a single
// byte such as {5} is enough for a countable frame.
constexpr std::uint16_t kTactileFrame = 256;

// The counter is shared by the whole process, so two fixtures never get the same suffix even if
// they pass the same name.
int next_id() {
  static std::atomic<int> n{0};
  return n++;
}

// A hub with one registered device and one topic. Tests add further topics to the client alone,
// since subscribe_real_topic opens them without their being in the lists set here.
struct Fixture {
  std::shared_ptr<SubscriptionHub> hub = SubscriptionHub::create();
  std::shared_ptr<FakeHubClient> client = std::make_shared<FakeHubClient>();
  std::string sn;

  // Statistics outlive hubs: every fixture gets a name of its own.
  explicit Fixture(std::string name) : sn(std::move(name) + std::to_string(next_id())) {
    client->add_topic("tactile", kTactileFrame);
    hub->register_device(sn, 1, nullptr);
    hub->set_device(sn, client);
    hub->set_real_topics(sn, {"tactile"});
    hub->set_real_resources(sn, {"tactile"});
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one. Two threads call it at once in the race test.
  HubSubscription subscribe(std::string_view topic = "tactile") {
    auto s = hub->subscribe_real_topic(sn, topic, client);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
    return std::move(*s);
  }
};

// Waits for the next message by polling every millisecond, up to 5000 times. A timeout and a
// receive error both come back as nullopt, and an error ends the wait at once, so comparing the
// result with expected bytes fails in either case.
std::optional<Bytes> next(HubSubscription& s) {
  for (int i = 0; i < 5000; ++i) {
    if (auto r = s.receiver.try_recv()) {
      if (!*r) return std::nullopt;
      return ***r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

TEST(HubRealTopics, TwoFirstSubscribersAtOnceShareOneEntryAndTheLosersStreamIsCancelled) {
  Fixture f("RACE0001");
  log::Capture cap;
  // Holds both threads inside subscribe_raw, each with a stream of its own, until the other has
  // arrived. Without this gate the second caller would usually find the first one's entry and join
  // it, and no race would take place.
  f.client->hold_opens_until(2);
  std::optional<HubSubscription> a, b;
  std::thread ta([&] { a = f.subscribe(); });
  std::thread tb([&] { b = f.subscribe(); });
  ta.join();
  tb.join();
  EXPECT_EQ(f.hub->real_ref_count(f.sn, "tactile"), 2u);
  EXPECT_EQ(f.client->opened(), 2);
  // The fake counts a cancel when a stream object is destroyed. That may happen after both
  // subscribe calls have returned, so it is polled for.
  EXPECT_TRUE(eventually([&] { return f.client->cancelled() == 1; })) << "the second device stream is given back";
  EXPECT_EQ(cap.count(log::Level::Debug, kRealHubTarget, "(race resolved, stream_id="), 1u);
  // Just one device stream is left, so both holders getting the byte shows that they read from the
  // same entry.
  f.client->publish("tactile", {7});
  EXPECT_EQ(next(*a), Bytes{7});
  EXPECT_EQ(next(*b), Bytes{7});
}

TEST(HubRealTopics, TheLastReleaseCancelsAndTheNextSubscribeStartsAfresh) {
  Fixture f("FRESH001");
  auto a = f.subscribe();
  auto b = f.subscribe();
  EXPECT_EQ(f.client->opened(), 1) << "a second subscriber joins the open stream";
  EXPECT_EQ(f.hub->real_ref_count(f.sn, "tactile"), 2u);
  // The flag's address tells the hub which entry the release is meant for. The count goes from 2
  // to 1 and the device stream stays open.
  f.hub->release_subscription(f.sn, "tactile", a.stale.get());
  EXPECT_EQ(f.hub->real_ref_count(f.sn, "tactile"), 1u);
  EXPECT_EQ(f.client->cancelled(), 0);
  f.hub->release_subscription(f.sn, "tactile", b.stale.get());
  // The entry is gone as soon as the last release returns, while the stream may be given back a
  // little later and is therefore polled for.
  EXPECT_FALSE(f.hub->real_ref_count(f.sn, "tactile"));
  EXPECT_TRUE(eventually([&] { return f.client->cancelled() == 1; }));

  log::Capture cap;
  f.hub->release_subscription(f.sn, "tactile");  // more releases than subscribes: silent
  EXPECT_TRUE(cap.records().empty());

  // The new entry has its own stream, a count starting at 1, an unset flag and no recorded rate;
  // nothing carries over from the one that was released.
  auto c = f.subscribe();
  EXPECT_EQ(f.client->opened(), 2);
  EXPECT_EQ(f.hub->real_ref_count(f.sn, "tactile"), 1u);
  EXPECT_FALSE(c.stale->load());
  auto rate = f.hub->get_stream_rate(f.sn, "tactile");
  ASSERT_TRUE(rate);
  EXPECT_FALSE(*rate);
}

TEST(HubRealTopics, AnEndedDeviceStreamEndsEveryHolderAndTheNextSubscriberOpensAFreshOne) {
  Fixture f("ENDED001");
  Subscription<std::uint8_t> a("tactile", f.sn, f.hub, f.subscribe(), 0);
  Subscription<std::uint8_t> b("tactile", f.sn, f.hub, f.subscribe(), 0);
  f.client->publish("tactile", {5});
  // Replacing the fake's sender closes the streams opened on the old one. The 5 was sent before
  // that, so it is read before the end is seen.
  f.client->end_streams("tactile");
  EXPECT_EQ(a.blocking_recv(), 5) << "what was sent before the end still arrives";
  EXPECT_EQ(a.blocking_recv(), std::unexpected(SdkError::disconnected()));
  EXPECT_EQ(b.blocking_recv(), 5);
  EXPECT_EQ(b.blocking_recv(), std::unexpected(SdkError::disconnected()));
  // Neither holder has released anything yet; the end of the stream alone removed the entry, which
  // is why the next subscriber gets a new stream instead of a dead one.
  EXPECT_FALSE(f.hub->real_ref_count(f.sn, "tactile")) << "no entry is left to hand out";

  Subscription<std::uint8_t> c("tactile", f.sn, f.hub, f.subscribe(), 0);
  EXPECT_EQ(f.client->opened(), 2);
  f.client->publish("tactile", {6});
  EXPECT_EQ(c.blocking_recv(), 6);
  a.release();  // the ended entry's holders give nothing back to the new one
  b.release();
  // Releases by `a` and `b` carry the old entry's flag and do not match the new one. Counted by
  // name alone, they would have taken away the reference `c` holds.
  EXPECT_EQ(f.hub->real_ref_count(f.sn, "tactile"), 1u);
}

TEST(HubRealTopics, TheForwarderRunsWithoutReadersAndALateSubscriberSeesOnlyLaterMessages) {
  Fixture f("LATE0001");
  auto a = f.subscribe();
  { auto drop = std::move(a.receiver); }
  // Nobody can read these five messages, but the entry still exists because only the receiver was
  // dropped and nothing was released.
  for (std::uint8_t i = 0; i < 5; ++i) f.client->publish("tactile", {i});
  EXPECT_TRUE(eventually([&] { return device_stream_stats_totals(f.sn).received == 5; }))
      << "the forwarder went on without a reader";
  auto b = f.subscribe();
  f.client->publish("tactile", {42});
  // `b` joins the running entry and its receiver starts at that point, so the first thing it sees
  // is 42 and not one of the values 0 to 4.
  EXPECT_EQ(next(b), Bytes{42});
}

TEST(HubRealTopics, AnOpenFailureLeavesTheHubUnchanged) {
  Fixture f("NOPATH01");
  // The fake has no feed of that name, so opening fails in the client. Its error reaches the
  // caller as the SDK's path_not_found, and no entry is kept for the failed attempt.
  auto s = f.hub->subscribe_real_topic(f.sn, "nope", f.client);
  EXPECT_EQ(s.error(), SdkError::path_not_found("nope"));
  EXPECT_FALSE(f.hub->real_ref_count(f.sn, "nope"));
}

TEST(HubRealTopics, SequenceStatisticsOnlyForReadableFramesButLagsAlwaysCount) {
  Fixture f("STATS001");
  f.client->add_topic("/internal", kTactileFrame);
  // Same schema as the others but encoding 1, which the hub treats as JSON text.
  f.client->add_topic("json_frames", kTactileFrame, 1);
  auto tracked = f.subscribe("tactile");
  auto internal = f.subscribe("/internal");
  auto json = f.subscribe("json_frames");
  // The step from 2 to 5 skips 3 and 4, which gives the 2 missed messages expected below with 3
  // received.
  for (std::uint8_t seq : {1, 2, 5}) f.client->publish("tactile", {seq});
  for (std::uint8_t seq : {1, 2, 5}) f.client->publish("/internal", {seq});
  f.client->publish("json_frames", {'{', '}'});
  f.client->publish("json_frames", {'{', '}'});
  // Reading as many messages as were sent waits for the forwarder to get through them before the
  // counters are looked at.
  for (int i = 0; i < 3; ++i) next(tracked);
  for (int i = 0; i < 3; ++i) next(internal);
  for (int i = 0; i < 2; ++i) next(json);
  auto t = stream_stats_entry(f.sn, "tactile");
  EXPECT_EQ(t->received.load(), 3u);
  EXPECT_EQ(t->missed.load(), 2u);
  auto i = stream_stats_entry(f.sn, "/internal");
  EXPECT_EQ(i->received.load(), 0u) << "an internal topic is forwarded uncounted";
  EXPECT_EQ(i->expected_stride(), 1);
  auto j = stream_stats_entry(f.sn, "json_frames");
  EXPECT_EQ(j->received.load(), 0u) << "JSON text carries no readable sequence number";
  // Both JSON payloads are identical, so reading their bytes as sequence numbers would have
  // counted the second as a duplicate.
  EXPECT_EQ(j->duplicates.load(), 0u);
  // Lag reports do not depend on readable frames and are added even for a topic whose frames are
  // not counted.
  add_lagged_messages(f.sn, "/internal", 4);
  EXPECT_EQ(i->dropped.load(), 4u);
}

TEST(HubRealTopics, ALagOfTheDeviceStreamIsCountedAsDroppedAndNothingIsMissedAcrossIt) {
  Fixture f("LAGGED01");
  auto s = f.subscribe();
  log::Capture cap;
  f.client->publish("tactile", {10});
  // Sends a null message, which the fake's stream turns into a Lagged error with a count of 5.
  f.client->publish_lag("tactile", 5);
  f.client->publish("tactile", {30});
  EXPECT_EQ(next(s), Bytes{10});
  EXPECT_EQ(next(s), Bytes{30}) << "the forwarder goes on";
  auto st = stream_stats_entry(f.sn, "tactile");
  EXPECT_EQ(st->received.load(), 2u);
  // Going from 10 to 30 would otherwise count as 19 missed. After a lag the next number starts a
  // new sequence, so the loss shows up once, as the 5 dropped.
  EXPECT_EQ(st->missed.load(), 0u);
  EXPECT_EQ(st->dropped.load(), 5u);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kRealHubTarget, "Subscription 'tactile' on device '" + f.sn + "' lagged 5 messages; continuing"));
}

TEST(HubRealTopics, TheForwarderCountsWhileConsumersReportLagsConcurrently) {
  Fixture f("BUSY");
  auto s = f.subscribe();
  std::vector<std::thread> reporters;
  // Four threads report 500 lags each, 2000 in total, while the forwarder updates the same
  // statistics; an update lost between them would show in the final totals.
  for (int i = 0; i < 4; ++i) {
    reporters.emplace_back([&] {
      for (int k = 0; k < 500; ++k) add_lagged_messages(f.sn, "tactile", 1);
    });
  }
  // 3000 messages stay below the 4096 the fake's channel holds, so the device side cannot lag and
  // add to the dropped count.
  for (std::uint32_t seq = 0; seq < 3000; ++seq) {
    Bytes varint;
    // Encodes the number as a varint: seven bits per byte, lowest first, with the top bit set
    // while more follow. For example, 300 becomes 0xAC 0x02. Numbers above 127 need this because
    // one byte is no longer enough.
    for (std::uint32_t v = seq;; v >>= 7) {
      varint.push_back(static_cast<std::uint8_t>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
      if (v <= 0x7F) break;
    }
    f.client->publish("tactile", varint);
  }
  for (auto& t : reporters) t.join();
  EXPECT_TRUE(eventually([&] { return device_stream_stats_totals(f.sn).received == 3000; }));
  // An unbroken run from 0 to 2999 leaves the middle counters at zero. The reporters are joined
  // before this, so their 2000 is complete.
  EXPECT_EQ(device_stream_stats_totals(f.sn), (StreamStatsTotals{3000, 0, 0, 0, 2000}));
}

TEST(HubRealTopics, UnregisteringRemovesEveryEntryOfTheNameWhateverTheCounts) {
  Fixture f("UNREG001");
  auto a = f.subscribe();
  auto b = f.subscribe();
  f.client->publish("tactile", {1});
  // Once `a` has the message it has been forwarded, so `b` has a copy waiting when the device is
  // unregistered.
  ASSERT_EQ(next(a), Bytes{1});
  Subscription<std::uint8_t> held("tactile", f.sn, f.hub, std::move(b), 0);
  f.hub->unregister_device(f.sn);
  EXPECT_TRUE(a.stale->load());
  EXPECT_FALSE(f.hub->real_ref_count(f.sn, "tactile"));
  EXPECT_TRUE(eventually([&] { return f.client->cancelled() == 1; }));
  // Unregistering cuts holders off at once. This differs from a device stream that ends by itself,
  // where queued messages are still delivered first.
  EXPECT_EQ(held.try_recv(), std::unexpected(SdkError::disconnected())) << "even with a message still queued";

  // A name that was never registered: its subscriptions go all the same.
  auto other = f.hub->subscribe_real_topic("NEVERREG", "tactile", f.client);
  ASSERT_TRUE(other);
  f.hub->unregister_device("NEVERREG");
  EXPECT_FALSE(f.hub->real_ref_count("NEVERREG", "tactile"));
  EXPECT_TRUE(other->stale->load());
}

TEST(HubRealTopics, APayloadIsHandedOnInTheDeliveringThreadAndReleasesDuringDeliveriesGiveEveryStreamBack) {
  Fixture f("RELAY001");
  {
    auto s = f.subscribe();
    f.client->publish("tactile", {7});
    // Reads once without polling on purpose: this holds only while the forwarding runs inside the
    // device's send call, and a hand-over to another thread would make it fail.
    auto r = s.receiver.try_recv();
    ASSERT_TRUE(r && *r) << "in the holder's channel when the device's send returns, no hub thread in between";
    EXPECT_EQ(***r, Bytes{7});
    f.hub->release_subscription(f.sn, "tactile", s.stale.get());
  }

  std::atomic<bool> stop{false};
  // Publishes without pause apart from about 20 microseconds per message, so that releases below
  // are likely to meet a delivery in progress. The byte wraps from 255 to 0, which does no harm
  // because the values are not checked.
  std::thread device([&] {
    for (std::uint8_t i = 0; !stop.load(); ++i) {
      f.client->publish("tactile", {i});
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    // The subscription is the only holder, so the end of each round drops the last reference and
    // the next round has to open a new device stream.
    Subscription<std::uint8_t> sub("tactile", f.sn, f.hub, f.subscribe(), 0);
    auto first = sub.blocking_recv();
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(sub.blocking_recv());
  }  // each release stops the relay while the device thread may be inside it
  // Has to be set before the join, since the device thread loops until it sees the flag.
  stop = true;
  device.join();
  EXPECT_TRUE(eventually([&] { return f.client->open_now() == 0; }));
  // 200 rounds plus the stream of the first block make 201. A smaller number would mean that a
  // round had joined an entry its predecessor should have removed.
  EXPECT_EQ(f.client->opened(), kRounds + 1);
}

}  // namespace
}  // namespace real_test
}  // namespace zarn::sdk
