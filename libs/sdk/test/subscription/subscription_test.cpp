// The typed subscription handle: decoding by payload encoding, its states, lag accounting and the waiting
// receive with its race forms.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/sdk/subscription/subscription.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "subscription_hub/fake_hub_client.hpp"
#include "zarn/core/schemas/comm_diagnostics.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/joint_feedback.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/runtime/cancel.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk {
namespace subscription_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::ImuData;
using test::Bytes;
using test::message;
namespace log = rt::log;

TEST(SubscriptionDecode, TextsAndEncodings) {
  const std::string imu = "zarn_core::schemas::generated::imu_data::ImuData";
  EXPECT_EQ(subscription_decode<std::uint8_t>(Bytes{}, 0),
            std::unexpected(SdkError::deserialize_error("Failed to deserialize u8: Hit the end of buffer, expected "
                                                        "more data")));
  EXPECT_EQ(subscription_decode<std::uint8_t>(Bytes{9, 8, 7}, 0), 9) << "bytes after the value are ignored";
  EXPECT_EQ(subscription_decode<ImuData>(Bytes{}, 2),
            std::unexpected(SdkError::deserialize_error("Failed to deserialize " + imu + " from LE bytes: " + imu +
                                                        " does not support le_bytes deserialization")));
  EXPECT_EQ(subscription_decode<ImuData>(Bytes{1, 2}, 3).error(), subscription_decode<ImuData>(Bytes{1, 2}, 2).error())
      << "every code above 1 is le_bytes";
  EXPECT_EQ(subscription_decode<std::vector<std::uint8_t>>(Bytes{}, 2), Bytes{});
  EXPECT_EQ(subscription_decode<std::vector<std::uint8_t>>(Bytes{1, 2}, 2), (Bytes{1, 2}));
  EXPECT_EQ(subscription_decode<std::uint16_t>(Bytes{' ', '7', '\n'}, 1), 7);
  auto two = subscription_decode<std::uint16_t>(Bytes{'7', ' ', '8'}, 1);
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().text.starts_with("Failed to deserialize u16 from JSON: ")) << two.error().text;
  EXPECT_NE(two.error().text.find(" at line 1 column "), std::string::npos) << two.error().text;
}

TEST(SubscriptionDecode, OneInstanceForEachSubscribableType) {
  std::size_t subscribable = 0;
  for (std::uint32_t id = 0; id <= 0xFFFF; ++id) subscribable += is_subscribable_schema(static_cast<std::uint16_t>(id));
  EXPECT_EQ(subscribable, 119u);
  for (std::uint16_t id : {263, 264, 265, 344, 345, 0x9001, 0, 999}) EXPECT_FALSE(is_subscribable_schema(id)) << id;
  // Every instance names its type by the one declaration, digits and the FbDiag spellings included.
  EXPECT_TRUE(subscription_decode<core::schemas::Hand2CommSummary>(Bytes{}, 2).error().text.starts_with(
      "Failed to deserialize zarn_core::schemas::generated::hand2_comm_summary::Hand2CommSummary from LE bytes: "));
  EXPECT_NE(subscription_decode<core::schemas::FbDiagL2_0Entry>(Bytes{}, 2)
                .error()
                .text.find("zarn_core::schemas::generated::fb_diag_l2_0entry::FbDiagL2_0Entry"),
            std::string::npos);
}

// A handle on a bare channel of the test's own (the hub has no entry for it).
struct Bare {
  std::shared_ptr<SubscriptionHub> hub = SubscriptionHub::create();
  rt::broadcast::Sender<HubMessage> tx;
  StaleFlag stale = std::make_shared<std::atomic<bool>>(false);
  Subscription<std::uint8_t> sub;

  explicit Bare(std::string topic = "t", std::size_t capacity = kHubChannelCapacity)
      : Bare(rt::broadcast::channel<HubMessage>(capacity), std::move(topic)) {}
  Bare(std::pair<rt::broadcast::Sender<HubMessage>, rt::broadcast::Receiver<HubMessage>> ch, std::string topic)
      : tx(std::move(ch.first)), sub(topic, "BARE0001", hub, HubSubscription{std::move(ch.second), 0, stale}, 0) {}
  void send(std::uint8_t v) { (void)tx.send(message({v})); }
};

TEST(Subscription, TryRecvStates) {
  {
    Bare b;
    EXPECT_EQ(b.sub.try_recv(), std::unexpected(SdkError::no_data()));
    b.send(3);
    EXPECT_EQ(b.sub.try_recv(), 3);
  }
  {
    Bare b;
    b.send(3);
    b.sub.release();
    EXPECT_EQ(b.sub.try_recv(), std::unexpected(SdkError::stream_closed())) << "released wins over a queued message";
    EXPECT_EQ(b.sub.set_rate(10), std::unexpected(SdkError::stream_closed()));
  }
  {
    Bare b;
    b.send(3);
    b.stale->store(true);
    EXPECT_EQ(b.sub.try_recv(), std::unexpected(SdkError::disconnected())) << "stale wins over a queued message";
  }
  {
    Bare b;
    b.send(3);
    b.tx = rt::broadcast::channel<HubMessage>(1).first;  // the last sender of the handle's channel goes
    EXPECT_EQ(b.sub.try_recv(), 3);
    EXPECT_EQ(b.sub.try_recv(), std::unexpected(SdkError::disconnected()));
  }
  {
    Bare b;
    (void)b.tx.send(message({}));
    b.send(4);
    EXPECT_EQ(b.sub.try_recv().error().kind, SdkErrorKind::DeserializeError);
    EXPECT_EQ(b.sub.try_recv(), 4) << "a bad payload is consumed, the next one decodes";
  }
  {
    Bare b;
    EXPECT_EQ(b.sub.set_rate(10).error().kind, SdkErrorKind::Internal) << "the hub answers: not registered";
  }
}

TEST(Subscription, ALagIsCountedLoggedAndSkippedWithinOneReceive) {
  // The statistics are process-wide: look at what this test adds.
  const auto dropped = [](const char* topic) { return stream_stats_entry("BARE0001", topic)->dropped.load(); };
  const auto try_before = dropped("lag/try");
  const auto recv_before = dropped("lag/recv");
  Bare b("lag/try", 4);
  for (std::uint8_t i = 0; i < 10; ++i) b.send(i);
  log::set_level("zarn_sdk::subscription", log::Level::Error);
  EXPECT_EQ(b.sub.try_recv(), 6) << "the oldest message still held";
  log::reset_levels();
  EXPECT_EQ(dropped("lag/try") - try_before, 6u) << "counted with WARN off";

  Bare c("lag/recv");
  for (int i = 0; i < 1500; ++i) c.send(static_cast<std::uint8_t>(i % 256));
  log::Capture cap;
  EXPECT_EQ(c.sub.blocking_recv(), static_cast<std::uint8_t>(476 % 256)) << "the 477th message";
  EXPECT_EQ(dropped("lag/recv") - recv_before, 476u);
  EXPECT_EQ(cap.count(log::Level::Warn, "zarn_sdk::subscription", "Subscription for 'lag/recv' lagged 476 messages"),
            1u);
}

TEST(Subscription, ReleaseHappensOnceAndAMovedFromHandleReleasesNothing) {
  auto hub = SubscriptionHub::create();
  auto client = std::make_shared<test::FakeHubClient>();
  client->add_topic("t");
  hub->register_device("ONCE0001", 1, nullptr);
  auto take = [&] { return Subscription<std::uint8_t>("t", "ONCE0001", hub, *hub->subscribe_real_topic("ONCE0001", "t", client), 0); };
  auto keep = take();
  {
    auto a = take();
    auto b = take();
    EXPECT_EQ(hub->real_ref_count("ONCE0001", "t"), 3u);
    a.release();
    a.release();
    auto moved = std::move(b);
    EXPECT_EQ(b.try_recv(), std::unexpected(SdkError::stream_closed()));
  }
  EXPECT_EQ(hub->real_ref_count("ONCE0001", "t"), 1u) << "one release each, the moved-from handle none";
}

TEST(Subscription, WaitingReceives) {
  rt::RuntimeOptions options;
  options.workers = 2;
  auto runtime = rt::Runtime::multi_thread(std::move(options)).value();
  {
    Bare b;
    b.send(1);
    b.send(2);
    b.send(3);
    b.tx = rt::broadcast::channel<HubMessage>(1).first;
    for (std::uint8_t want : {1, 2, 3}) EXPECT_EQ(runtime->block_on(b.sub.recv()), want);
    EXPECT_EQ(runtime->block_on(b.sub.recv()), std::unexpected(SdkError::disconnected()));
  }
  {
    Bare b;
    b.send(5);
    b.sub.release();
    EXPECT_EQ(runtime->block_on(b.sub.recv()), std::unexpected(SdkError::stream_closed()));
  }
  {
    // A fired token wins over a waiting message, which stays for the next receive.
    Bare b;
    b.send(8);
    rt::CancellationToken token;
    token.cancel();
    auto r = runtime->block_on(rt::select_biased(token.on_cancelled(), b.sub.on_recv()));
    EXPECT_EQ(r.index(), 0u);
    EXPECT_EQ(b.sub.try_recv(), 8);
  }
  {
    // A message ready when the deadline has passed is still delivered.
    Bare b;
    b.send(9);
    rt::CancellationToken token;
    auto r = runtime->block_on(rt::select_biased(token.on_cancelled(), b.sub.on_recv(),
                                                 rt::on_deadline(std::chrono::steady_clock::now())));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), 9);
    auto timed_out = runtime->block_on(rt::select_biased(token.on_cancelled(), b.sub.on_recv(),
                                                         rt::on_sleep(std::chrono::milliseconds(20))));
    EXPECT_EQ(timed_out.index(), 2u);
  }
  {
    // A receive that is already waiting ends once the channel closes.
    Bare b;
    auto waiting = rt::spawn(runtime, b.sub.recv());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.tx = rt::broadcast::channel<HubMessage>(1).first;
    EXPECT_EQ(waiting.join_blocking().value(), std::unexpected(SdkError::disconnected()));
  }
  runtime->shutdown(std::chrono::seconds(5));
}

TEST(Subscription, ThreadsBlockedOnOneChannelEachGetEveryMessageInOrderThenTheEnd) {
  // Sent unpaced from another thread, so that messages keep arriving while readers go to sleep and wake; the
  // channel holds them all, so any loss or hang is a wake that went astray.
  constexpr int kReaders = 8;
  constexpr int kMessages = 4000;
  auto hub = SubscriptionHub::create();
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(kMessages);
  auto stale = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::vector<std::uint8_t>> got(kReaders);
  std::vector<std::optional<SdkError>> ended(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i, sub = Subscription<std::uint8_t>("t", "BARE0001", hub,
                                                                  HubSubscription{rx.resubscribe(), 0, stale}, 0)]() mutable {
      for (;;) {
        auto m = sub.blocking_recv();
        if (!m) {
          ended[static_cast<std::size_t>(i)] = m.error();
          return;
        }
        got[static_cast<std::size_t>(i)].push_back(*m);
      }
    });
  }
  std::vector<std::uint8_t> sent;
  for (int n = 0; n < kMessages; ++n) {
    sent.push_back(static_cast<std::uint8_t>(n % 251));
    (void)tx.send(message({sent.back()}));
    if (n % 8 == 0) std::this_thread::yield();
  }
  { auto last = std::move(tx); }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(got[static_cast<std::size_t>(i)], sent) << "reader " << i;
    EXPECT_EQ(ended[static_cast<std::size_t>(i)], SdkError::disconnected()) << "reader " << i;
  }
}

}  // namespace
}  // namespace subscription_test
}  // namespace zarn::sdk
