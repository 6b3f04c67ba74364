// Both kinds of source on the runtime's broadcast channels, fed by the test: lags, drains, ends, decode
// failures and abandoned waits.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/recording/sources.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/runtime/cancel.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::recording {
namespace sources_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
using Bytes = std::vector<std::uint8_t>;
using Message = std::shared_ptr<const Bytes>;

// A u32 payload (schema 3) as postcard: a varint.
Message u32(std::uint32_t v) {
  Bytes b;
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v) byte |= 0x80;
    b.push_back(byte);
  } while (v);
  return std::make_shared<const Bytes>(std::move(b));
}
// A u32 varint that never ends: it does not decode.
Message undecodable() { return std::make_shared<const Bytes>(Bytes{0xFF}); }

std::optional<NextOutcome> poll_once(RecordingSubscription& s) { return s.next_record().poll(); }

std::string record_json(const std::optional<NextOutcome>& o) {
  if (!o) return "<pending>";
  if (!*o) return "<error " + o->error().to_string() + ">";
  if (!**o) return "<end>";
  return (**o)->json;
}

// A subscription source of u32 over a channel of the test's own.
struct SubscriptionFixture {
  rt::broadcast::Sender<Message> tx;
  sdk::StaleFlag stale = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<SubscriptionSource> source;

  explicit SubscriptionFixture(std::size_t capacity, std::string device = "ZG1TEST")
      : tx(rt::broadcast::channel<Message>(capacity).first) {
    RecordedSubscription sub("imu", std::move(device), nullptr, sdk::HubSubscription{tx.subscribe(), 0, stale}, 0);
    sub.read_until_closed();
    source = std::make_unique<SubscriptionSource>(std::move(sub), *recordable_schema(3));
  }
};

// A stream source of u32 over a channel of the test's own; the cancel channel shows the release.
struct StreamFixture {
  rt::broadcast::Sender<Message> tx;
  std::pair<rt::mpsc::Sender<std::uint16_t>, rt::mpsc::Receiver<std::uint16_t>> cancel =
      rt::mpsc::channel<std::uint16_t>(8);
  std::unique_ptr<TypedStreamSource> source;

  explicit StreamFixture(std::size_t capacity) : tx(rt::broadcast::channel<Message>(capacity).first) {
    client::StreamHold hold(client::StreamSubscription{tx.subscribe(), 42}, cancel.first);
    source = std::make_unique<TypedStreamSource>(std::move(hold), core::schemas::PayloadEncoding::Postcard,
                                                 *recordable_schema(3));
  }
};

// Calls `on` for every record that reaches the log's output while it lives.
class OnRecord : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit OnRecord(std::function<void(std::string_view)> on) : on_(std::move(on)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { on_(std::string_view(msg.payload.data(), msg.payload.size())); }
  void flush_() override {}

 private:
  std::function<void(std::string_view)> on_;
};

TEST(SubscriptionSource, TwoLagsThenAMessageInOnePoll) {
  SubscriptionFixture f(2);
  for (std::uint32_t v = 0; v < 5; ++v) ASSERT_TRUE(f.tx.send(u32(v)));  // 3 lost
  int lag_records = 0;
  // The second lag happens while the first one is being reported: the channel overflows again.
  log::set_sink(std::make_shared<OnRecord>([&](std::string_view text) {
    if (text.find("lagged") == std::string_view::npos) return;
    if (++lag_records == 1) {
      for (std::uint32_t v = 5; v < 9; ++v) (void)f.tx.send(u32(v));  // 3 and 4 go, 5 and 6 too: 4 lost
    }
  }));
  log::Capture cap;
  auto out = poll_once(*f.source);
  log::set_sink(nullptr);
  EXPECT_EQ(record_json(out), "7");
  EXPECT_EQ(cap.count(log::Level::Warn, "zarn_sdk::subscription", "Subscription for 'imu' lagged 3 messages"), 1u);
  EXPECT_EQ(cap.count(log::Level::Warn, "zarn_sdk::subscription", "Subscription for 'imu' lagged 4 messages"), 1u);
  EXPECT_EQ(f.source->lost_messages(), 7u);
  EXPECT_EQ(record_json(poll_once(*f.source)), "8");
}

TEST(SubscriptionSource, EndsAndErrors) {
  {  // released: ends at once, even with messages waiting
    SubscriptionFixture f(8);
    ASSERT_TRUE(f.tx.send(u32(1)));
    RecordedSubscription sub("imu", "ZG1TEST", nullptr, sdk::HubSubscription{f.tx.subscribe(), 0, f.stale}, 0);
    ASSERT_TRUE(f.tx.send(u32(1)));
    sub.release();
    SubscriptionSource released(std::move(sub), *recordable_schema(3));
    log::Capture cap;
    EXPECT_EQ(record_json(poll_once(released)), "<end>");
    EXPECT_EQ(released.drain(), 1u);
    EXPECT_TRUE(cap.records().empty());
  }
  {  // the device left the hub: what the channel holds is delivered, then the close ends the source
    SubscriptionFixture f(8);
    for (std::uint32_t v = 1; v <= 3; ++v) ASSERT_TRUE(f.tx.send(u32(v)));
    f.stale->store(true);
    f.tx = rt::broadcast::channel<Message>(1).first;  // the entry's sender is gone
    for (const char* want : {"1", "2", "3", "<end>", "<end>"}) EXPECT_EQ(record_json(poll_once(*f.source)), want);

    // What every other reader of the hub does: the stale flag ends it at once.
    RecordedSubscription plain("imu", "ZG1TEST", nullptr, sdk::HubSubscription{f.tx.subscribe(), 0, f.stale}, 0);
    ASSERT_TRUE(f.tx.send(u32(4)));
    EXPECT_EQ(plain.try_recv_message().error(), sdk::SdkError::disconnected());
  }
  {  // a payload that does not decode is an error of its own; the next message follows
    SubscriptionFixture f(8);
    ASSERT_TRUE(f.tx.send(undecodable()));
    ASSERT_TRUE(f.tx.send(u32(9)));
    log::Capture cap;
    auto out = poll_once(*f.source);
    ASSERT_TRUE(out && !*out);
    EXPECT_EQ(out->error().kind, RecordingErrorKind::Encode);
    EXPECT_TRUE(out->error().to_string().starts_with("encode error: Deserialization error: Failed to deserialize u32"))
        << out->error().to_string();
    EXPECT_EQ(cap.count(log::Level::Warn, "zarn_recording::schema_dispatch",
                        "Subscription recv error schema_id=3 error=Deserialization error: Failed to deserialize u32"),
              1u);
    EXPECT_EQ(record_json(poll_once(*f.source)), "9");
  }
}

TEST(TypedStreamSource, ALagIsAnErrorAndTheOldestHeldFollows) {
  StreamFixture f(4);
  EXPECT_EQ(poll_once(*f.source), std::nullopt) << "nothing yet";
  for (std::uint32_t v = 0; v < 11; ++v) ASSERT_TRUE(f.tx.send(u32(v)));  // 7 lost
  log::Capture cap;
  auto out = poll_once(*f.source);
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().to_string(), "encode error: Internal error: Subscription lagged by 7 messages");
  EXPECT_EQ(cap.count(log::Level::Warn, "zarn_client::stream", "Stream receiver lagged by 7 messages"), 1u);
  EXPECT_EQ(f.source->lost_messages(), 7u);
  EXPECT_EQ(record_json(poll_once(*f.source)), "7");

  // A drain stops at a lag and leaves what follows.
  for (std::uint32_t v = 20; v < 30; ++v) ASSERT_TRUE(f.tx.send(u32(v)));  // 8 held before: 9 lost
  EXPECT_EQ(f.source->drain(), 1u);
  EXPECT_EQ(f.source->lost_messages(), 16u);
  for (const char* want : {"26", "27", "28", "29"}) EXPECT_EQ(record_json(poll_once(*f.source)), want);

  ASSERT_TRUE(f.tx.send(undecodable()));
  out = poll_once(*f.source);
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().to_string(), "encode error: Deserialization error: from client");
}

TEST(TypedStreamSource, EndsAtTheCloseAndReleasesItsStream) {
  StreamFixture f(8);
  ASSERT_TRUE(f.tx.send(u32(5)));
  f.tx = rt::broadcast::channel<Message>(1).first;
  EXPECT_EQ(record_json(poll_once(*f.source)), "5");
  EXPECT_EQ(record_json(poll_once(*f.source)), "<end>");
  EXPECT_EQ(f.source->drain(), 1u);
  EXPECT_EQ(f.source->published_try_recv().error(), sdk::SdkError::disconnected());
  f.source.reset();
  auto cancelled = f.cancel.second.try_recv();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, 42u);
}

TEST(Drain, CountsReceives) {
  SubscriptionFixture sub(8192);
  StreamFixture stream(8192);
  std::pair<rt::broadcast::Sender<Message>*, RecordingSubscription*> kinds[] = {{&sub.tx, sub.source.get()},
                                                                               {&stream.tx, stream.source.get()}};
  for (auto [tx, source] : kinds) {
    EXPECT_EQ(source->drain(), 1u) << "empty: one receive";
    for (std::uint32_t v = 0; v < 10; ++v) ASSERT_TRUE(tx->send(v % 3 == 0 ? undecodable() : u32(v)));
    EXPECT_EQ(source->drain(), 11u) << "undecodable messages are drained too";
    for (std::uint32_t v = 0; v < 5000; ++v) ASSERT_TRUE(tx->send(u32(v)));
    EXPECT_EQ(source->drain(), kDrainLimit);
    EXPECT_EQ(record_json(poll_once(*source)), "4096") << "the first message after the drained ones";
  }
}

// A consumer that abandons its wait again and again (a short deadline wins) while a producer sends: every value
// arrives once and in order.
TEST(Sources, AnAbandonedWaitLosesNothing) {
  auto rt = rt::Runtime::multi_thread();
  ASSERT_TRUE(rt.has_value());
  constexpr std::uint32_t kCount = 3000;
  SubscriptionFixture sub(kCount + 1);
  StreamFixture stream(kCount + 1);
  std::pair<rt::broadcast::Sender<Message>*, RecordingSubscription*> kinds[] = {{&sub.tx, sub.source.get()},
                                                                               {&stream.tx, stream.source.get()}};
  for (auto [tx, source] : kinds) {
    std::thread producer([tx = tx] {
      for (std::uint32_t v = 0; v < kCount; ++v) {
        (void)tx->send(u32(v));
        if (v % 7 == 0) std::this_thread::yield();
      }
    });
    auto received = (*rt)->block_on([](RecordingSubscription* s) -> asio::awaitable<std::vector<std::uint32_t>> {
      std::vector<std::uint32_t> got;
      while (got.size() < kCount) {
        auto r = co_await rt::select_biased(rt::on_sleep(std::chrono::microseconds(50)), s->next_record());
        if (r.index() == 0) continue;  // the wait abandoned
        auto& outcome = std::get<1>(r);
        if (!outcome || !*outcome) break;
        got.push_back(static_cast<std::uint32_t>(std::stoul((*outcome)->json)));
      }
      co_return got;
    }(source));
    producer.join();
    ASSERT_EQ(received.size(), kCount);
    for (std::uint32_t v = 0; v < kCount; ++v) ASSERT_EQ(received[v], v);
  }
}

}  // namespace
}  // namespace sources_test
}  // namespace zarn::recording
