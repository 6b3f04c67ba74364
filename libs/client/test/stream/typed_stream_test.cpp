// Typed stream handles over a channel of the test's own: decoding, lag, the end, and the release of a
// handle in and out of a runtime, also into a cancel channel that nothing reads.

#include "zarn/client/stream/typed_stream.hpp"

#include <gtest/gtest.h>

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace log = rt::log;

// A device stream of the test's own: its sending side, and the cancel channel its handles release into.
struct Feed {
  std::optional<rt::broadcast::Sender<StreamMessage>> tx;
  std::pair<StreamCancelSender, rt::mpsc::Receiver<std::uint16_t>> cancel;

  explicit Feed(std::size_t capacity = 16, std::size_t cancel_capacity = 256)
      : tx(rt::broadcast::channel<StreamMessage>(capacity).first),
        cancel(rt::mpsc::channel<std::uint16_t>(cancel_capacity)) {}
  // A handle on the stream, which sees what is sent from now on.
  template <class T>
  TypedStream<T> typed(std::uint16_t id = 7, PayloadEncoding e = PayloadEncoding::Postcard) {
    return TypedStream<T>(StreamHold(StreamSubscription{tx->subscribe(), id}, cancel.first), e);
  }
  void send(Bytes b) { ASSERT_TRUE(tx->send(std::make_shared<const Bytes>(std::move(b))).has_value()); }
  std::vector<std::uint16_t> released() {
    std::vector<std::uint16_t> out;
    while (auto id = cancel.second.try_recv()) out.push_back(*id);
    return out;
  }
};

rt::RuntimeHandle test_runtime(std::size_t workers = 2) {
  rt::RuntimeOptions o;
  o.workers = workers;
  o.thread_name = "typed-test";
  return rt::Runtime::multi_thread(std::move(o)).value();
}

ClientError::Kind kind_of(const auto& r) { return r ? ClientError::Kind::NoData : r.error().kind; }

TEST(TypedStream, AnUndecodableMessageIsNotFinalOnlyTheEndIs) {
  Feed feed;
  auto s = feed.typed<std::uint16_t>();
  EXPECT_EQ(kind_of(s.try_recv()), ClientError::Kind::NoData) << "nothing pending: at once";
  feed.send({0x05, 0xFF, 0xFF});
  feed.send({});
  feed.send({0x07});
  EXPECT_EQ(s.try_recv(), 5) << "postcard ignores what follows the value";
  EXPECT_EQ(kind_of(s.try_recv()), ClientError::Kind::DeserializeError);
  EXPECT_EQ(s.blocking_recv(), 7);
  feed.tx.reset();  // the stream's only sender gone: its end
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kind_of(s.try_recv()), ClientError::Kind::Disconnected);
    EXPECT_EQ(kind_of(s.blocking_recv()), ClientError::Kind::Disconnected);
  }
}

TEST(TypedStream, ALaggedReceiverIsToldOnceThenReadsTheOldestHeld) {
  Feed feed(4);
  auto s = feed.typed<std::uint8_t>();
  log::Capture cap;
  for (std::uint8_t i = 0; i < 14; ++i) feed.send({i});
  auto lagged = s.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error(), ClientError::lagged(10));
  EXPECT_EQ(cap.count(log::Level::Warn, "zarn_client::stream", "Stream receiver lagged by 10 messages"), 1u);
  EXPECT_EQ(s.try_recv(), 10);
  EXPECT_EQ(s.try_recv(), 11);
}

TEST(TypedStream, TheAwaitedReceiveSeesMessagesAndTheEnd) {
  auto runtime = test_runtime();
  Feed feed;
  auto s = feed.typed<std::string>(7, PayloadEncoding::Json);
  feed.send({'"', 'a', '"'});
  feed.send({'x'});
  auto got = runtime->block_on([](TypedStream<std::string>& s) -> asio::awaitable<std::vector<ClientError::Kind>> {
    std::vector<ClientError::Kind> out;
    auto first = co_await s.recv();
    out.push_back(first && *first == "a" ? ClientError::Kind::NoData : ClientError::Kind::Protocol);
    out.push_back(kind_of(co_await s.recv()));
    co_return out;
  }(s));
  EXPECT_EQ(got, (std::vector<ClientError::Kind>{ClientError::Kind::NoData, ClientError::Kind::DeserializeError}));
  runtime->shutdown(2s);
}

TEST(TypedStream, ABlockingReceiveIsRefusedOnACurrentThreadRuntime) {
  Feed feed;
  auto s = feed.typed<std::uint8_t>();
  feed.send({1});
  auto local = rt::Runtime::current_thread();
  auto refused = local->block_on([](TypedStream<std::uint8_t>& s) -> asio::awaitable<ClientError::Kind> {
    co_return kind_of(s.blocking_recv());
  }(s));
  EXPECT_EQ(refused, ClientError::Kind::CurrentThreadRuntimeNotSupported);
  EXPECT_EQ(s.try_recv(), 1) << "nothing was taken";
}

TEST(TypedStream, ReleasedOnceAtOnceFromAPlainThreadAndFromEitherKindOfRuntime) {
  Feed feed;
  {
    auto s = feed.typed<std::uint8_t>(11);
    auto moved = std::move(s);
  }
  EXPECT_EQ(feed.released(), (std::vector<std::uint16_t>{11})) << "delivered before the drop returned";

  auto runtime = test_runtime();
  runtime->block_on([](TypedStream<std::uint8_t>) -> asio::awaitable<void> { co_return; }(feed.typed<std::uint8_t>(12)));
  EXPECT_EQ(feed.cancel.second.blocking_recv(), 12);
  runtime->shutdown(2s);
  // A current-thread runtime may not run again once its block_on returns: the id must not wait for it.
  rt::Runtime::current_thread()->block_on(
      [](TypedStream<std::uint8_t>) -> asio::awaitable<void> { co_return; }(feed.typed<std::uint8_t>(15)));
  EXPECT_EQ(feed.released(), (std::vector<std::uint16_t>{15}));
}

TEST(TypedStream, AReleaseIntoAGoneCancelChannelIsLoggedAndReturns) {
  log::Capture cap;
  Feed feed;
  auto s = feed.typed<std::uint8_t>(13);
  feed.cancel.second.close();
  s = feed.typed<std::uint8_t>(14);  // the release of 13, from this plain thread
  EXPECT_TRUE(cap.contains(log::Level::Debug, "zarn_client::stream",
                           "Failed to send cancel for stream 13 (no async context): channel closed"));
  auto runtime = test_runtime(1);
  runtime->block_on([](TypedStream<std::uint8_t>) -> asio::awaitable<void> { co_return; }(std::move(s)));
  EXPECT_TRUE(cap.contains(log::Level::Warn, "zarn_client::stream", "Failed to send cancel for stream 14: channel closed"));
  runtime->shutdown(2s);
}

// A backend whose cancel channel nothing reads (room for 64): the releases past its room must not hang.
TEST(TypedStream, AThousandReleasesFromAPlainThreadIntoAnUnreadChannelFinish) {
  Feed feed(16, 64);
  {
    std::vector<TypedStream<std::uint8_t>> streams;
    for (std::uint16_t i = 0; i < 1000; ++i) streams.push_back(feed.typed<std::uint8_t>(i));
  }  // released here, on this thread
  EXPECT_EQ(feed.cancel.second.size(), 64u);
  auto first = feed.released();
  EXPECT_EQ(first.front(), 0);
  // The rest wait off this thread, and arrive once the channel is read.
  std::size_t total = first.size();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (total < 1000 && std::chrono::steady_clock::now() < deadline) {
    if (feed.cancel.second.try_recv()) {
      ++total;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(total, 1000u);
}

}  // namespace
}  // namespace zarn::client
