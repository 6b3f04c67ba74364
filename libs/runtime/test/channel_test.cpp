#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "zarn/runtime/broadcast.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/oneshot.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/runtime/watch.hpp"

namespace zarn::rt {
namespace {

using namespace std::chrono_literals;

RuntimeHandle multi(std::size_t workers) {
  RuntimeOptions options;
  options.workers = workers;
  return Runtime::multi_thread(std::move(options)).value();
}

TEST(Mpsc, ABlockingSendFromAPlainThreadWakesAnAwaitingReceiver) {
  auto rt = multi(2);
  auto [tx, rx] = mpsc::channel<int>(4);
  auto recv = [&rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); };
  auto h = spawn(rt, recv());
  std::this_thread::sleep_for(5ms);  // let it suspend (the send must wake it, not be found by it)
  ASSERT_TRUE(tx.blocking_send(9).has_value());
  EXPECT_EQ(h.join_blocking().value(), 9);
}

TEST(Mpsc, EndsOnlyAfterEverySenderIsGoneAndAllIsDrained) {
  auto [tx, rx] = mpsc::channel<int>(8);
  {
    auto tx2 = tx;
    ASSERT_TRUE(tx2.try_send(1).has_value());
  }
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Empty);  // tx still alive
  ASSERT_TRUE(tx.try_send(2).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.blocking_recv(), 2);
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);
}

TEST(Mpsc, ATimedReceiveTellsTimeoutFromTheEnd) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  EXPECT_EQ(rx.blocking_recv_for(std::chrono::milliseconds(1)).error(), mpsc::RecvTimeoutError::Timeout);
  std::thread sender([tx = std::move(tx)] { ASSERT_TRUE(tx.blocking_send(7).has_value()); });
  EXPECT_EQ(rx.blocking_recv_for(std::chrono::seconds(30)), 7);
  sender.join();  // the last sender is gone with the thread's lambda
  EXPECT_EQ(rx.blocking_recv_for(std::chrono::seconds(30)).error(), mpsc::RecvTimeoutError::Disconnected);
}

TEST(Mpsc, FullAndClosedGiveTheValueBack) {
  auto [tx, rx] = mpsc::channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("a").has_value());
  auto full = tx.try_send("b");
  EXPECT_EQ(full.error().kind, mpsc::TrySendErrorKind::Full);
  EXPECT_EQ(full.error().value, "b");
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.blocking_send("c").error().value, "c");
  EXPECT_EQ(rx.try_recv().value(), "a");  // what was sent before the close is kept
}

TEST(Mpsc, ASenderWaitingForRoomContinuesWhenTheReceiverTakes) {
  auto rt = multi(2);
  auto [tx, rx] = mpsc::channel<int>(1);
  auto producer = [](mpsc::Sender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) (void)co_await tx.send(i);
  };
  spawn(rt, producer(tx));
  { auto gone = std::move(tx); }
  std::vector<int> got;
  while (auto v = rx.blocking_recv()) got.push_back(*v);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Mpsc, TakingSeveralAtOnceKeepsTheOrderAndWakesTheWaitingSender) {
  auto rt = multi(2);
  auto [tx, rx] = mpsc::channel<int>(2);
  auto producer = [](mpsc::Sender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) (void)co_await tx.send(i);
  };
  auto h = spawn(rt, producer(std::move(tx)));
  while (rx.size() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(5ms);  // the producer waits for room now
  std::vector<int> got;
  EXPECT_EQ(rx.try_recv_some(got, 8), 2u);
  ASSERT_TRUE(h.join_blocking().has_value());  // the room taken at once let it send the rest
  EXPECT_EQ(rx.try_recv_some(got, 1), 1u);     // no more than asked for
  EXPECT_EQ(rx.try_recv_some(got, 8), 1u);
  EXPECT_EQ(rx.try_recv_some(got, 8), 0u);     // none waiting
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

// The trap: a receive that loses a race must not have taken its value. Three values are sent,
// with pauses, then the channel closes; a consumer that races every receive against a short
// timer must still get all three, with select and with Asio's own || alike.
asio::awaitable<void> produce_three(mpsc::Sender<int> tx) {
  for (int i = 0; i < 3; ++i) {
    co_await sleep(3ms);
    (void)co_await tx.send(i);
  }
}

asio::awaitable<std::vector<int>> consume_with_select(mpsc::Receiver<int>& rx) {
  std::vector<int> got;
  for (;;) {
    auto r = co_await select_biased(rx.on_recv(), on_sleep(1ms));
    if (r.index() == 1) continue;
    auto v = std::get<0>(std::move(r));
    if (!v) co_return got;
    got.push_back(*v);
  }
}

asio::awaitable<std::vector<int>> consume_with_asio_or(mpsc::Receiver<int>& rx) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<int> got;
  for (;;) {
    auto r = co_await (rx.recv() || sleep(1ms));
    if (r.index() == 1) continue;
    auto v = std::get<0>(std::move(r));
    if (!v) co_return got;
    got.push_back(*v);
  }
}

TEST(Mpsc, RacedReceivesLoseNothing) {
  auto rt = multi(4);
  for (int round = 0; round < 20; ++round) {
    for (bool asio_or : {false, true}) {
      auto [tx, rx] = mpsc::channel<int>(4);
      spawn(rt, produce_three(std::move(tx)));
      auto got = rt->block_on(asio_or ? consume_with_asio_or(rx) : consume_with_select(rx));
      EXPECT_EQ(got, (std::vector<int>{0, 1, 2})) << "round " << round << (asio_or ? " ||" : " select");
    }
  }
}

TEST(Oneshot, DeliversOnceAndTellsTimeoutFromClosed) {
  auto rt = multi(1);
  {
    auto [tx, rx] = oneshot::channel<int>();
    auto recv = [&rx]() -> asio::awaitable<std::expected<int, oneshot::RecvError>> { co_return co_await rx.recv(); };
    auto h = spawn(rt, recv());
    ASSERT_TRUE(std::move(tx).send(5).has_value());
    EXPECT_EQ(h.join_blocking().value().value(), 5);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_EQ(rx.blocking_recv_for(5ms).error(), oneshot::RecvTimeoutError::Timeout);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.blocking_recv_for(5s).error(), oneshot::RecvTimeoutError::Closed);
  }
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_EQ(std::move(tx).send("lost").error(), "lost");
  }
}

TEST(Watch, ReceiversSeeTheLatestValueAndTheEnd) {
  auto rt = multi(2);
  auto [tx, rx] = watch::channel<int>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  auto rx2 = tx.subscribe();
  EXPECT_FALSE(rx2.has_changed());  // a new receiver has seen the current value
  auto wait = [](watch::Receiver<int> rx) -> asio::awaitable<int> {
    (void)co_await rx.changed();
    co_return rx.borrow();
  };
  EXPECT_EQ(rt->block_on(wait(rx)), 2);  // intermediate values may be skipped
  auto waiter = spawn(rt, wait(rx2));
  std::this_thread::sleep_for(5ms);
  tx.send(3);
  EXPECT_EQ(waiter.join_blocking().value(), 3);

  auto closed = [](watch::Receiver<int> rx) -> asio::awaitable<bool> {
    rx.borrow_and_update();
    co_return !(co_await rx.changed()).has_value();
  };
  auto h = spawn(rt, closed(rx));
  std::this_thread::sleep_for(5ms);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(h.join_blocking().value());
}

TEST(Broadcast, AReceiverFiveBehindIsToldAndGoesOnWithTheOldestKept) {
  auto [tx, rx] = broadcast::channel<int>(2);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(tx.send(i).has_value());  // 0..4 are overwritten
  auto lag = rx.try_recv();
  ASSERT_TRUE(lag && !lag->has_value());
  EXPECT_EQ(lag->error(), (broadcast::RecvError{broadcast::RecvError::Kind::Lagged, 5}));
  EXPECT_EQ(rx.try_recv()->value(), 5);
  EXPECT_EQ(rx.try_recv()->value(), 6);
  EXPECT_FALSE(rx.try_recv().has_value());  // empty
}

// A late receiver sees what is sent from then on, or from the oldest value the channel still holds.
TEST(Broadcast, ALateReceiverFromTheOldestSeesWhatIsStillHeld) {
  auto [tx, rx] = broadcast::channel<int>(3);
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  auto now = tx.subscribe();
  auto held = tx.subscribe_from_oldest();
  ASSERT_TRUE(tx.send(3).has_value());
  EXPECT_EQ(now.try_recv()->value(), 3);
  for (int want : {1, 2, 3}) EXPECT_EQ(held.try_recv()->value(), want);
  ASSERT_TRUE(tx.send(4).has_value());  // 1 is overwritten now
  auto later = tx.subscribe_from_oldest();
  for (int want : {2, 3, 4}) EXPECT_EQ(later.try_recv()->value(), want);
  EXPECT_FALSE(later.try_recv().has_value());
  auto lag = rx.try_recv();  // the first receiver took nothing: it lost 1 to the ring
  ASSERT_TRUE(lag && !lag->has_value());
  EXPECT_EQ(lag->error(), (broadcast::RecvError{broadcast::RecvError::Kind::Lagged, 1}));
}

TEST(Broadcast, EveryReceiverGetsEveryValueAndTheEndComesAfterTheLastSender) {
  auto rt = multi(2);
  auto [tx, rx] = broadcast::channel<int>(16);
  auto rx2 = tx.subscribe();
  auto drain = [](broadcast::Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) {
        EXPECT_TRUE(r.error().is_closed());
        co_return got;
      }
      got.push_back(*r);
    }
  };
  auto a = spawn(rt, drain(std::move(rx)));
  auto b = spawn(rt, drain(std::move(rx2)));
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1).has_value());
  { auto gone = std::move(tx); }
  ASSERT_TRUE(tx2.send(2).has_value());  // still open: one sender is left
  ASSERT_EQ(tx2.send(3).value(), 2u);    // two receivers
  { auto gone = std::move(tx2); }
  EXPECT_EQ(a.join_blocking().value(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(b.join_blocking().value(), (std::vector<int>{1, 2, 3}));
}

TEST(Broadcast, NewReceiversSeeOnlyLaterValuesAndNoReceiverIsAnError) {
  auto [tx, rx] = broadcast::channel<int>(4);
  ASSERT_TRUE(tx.send(1).has_value());
  auto late = tx.subscribe();
  ASSERT_TRUE(tx.send(2).has_value());
  EXPECT_EQ(late.try_recv()->value(), 2);
  { auto gone = std::move(rx); }
  { auto gone = std::move(late); }
  EXPECT_EQ(tx.send(3).error().value, 3);
}


// Polls its receiver from inside its own wake, as a relay that forwards on the waking thread does: the channel
// must have released its lock by then, whichever event woke it.
class PollingWaiter final : public detail::Waiter {
 public:
  explicit PollingWaiter(broadcast::Receiver<int>& rx) : rx_(rx) {}
  std::vector<std::string> seen;

 private:
  void on_wake(std::error_code) override {}
  void after_wake(bool) override {
    auto r = rx_.try_recv();
    seen.push_back(!r ? "empty" : *r ? std::to_string(**r) : r->error().to_string());
  }
  broadcast::Receiver<int>& rx_;
};

TEST(Broadcast, AWaiterMayPollTheChannelFromItsWakeWhateverWokeIt) {
  auto [tx, rx] = broadcast::channel<int>(4);
  auto sent = std::make_shared<PollingWaiter>(rx);
  rx.on_recv().subscribe(sent);
  ASSERT_TRUE(tx.send(1).has_value());
  EXPECT_EQ(sent->seen, (std::vector<std::string>{"1"}));

  ASSERT_TRUE(tx.send(2).has_value());
  auto ready = std::make_shared<PollingWaiter>(rx);
  rx.on_recv().subscribe(ready);  // already ready: woken at once
  EXPECT_EQ(ready->seen, (std::vector<std::string>{"2"}));

  auto closed = std::make_shared<PollingWaiter>(rx);
  rx.on_recv().subscribe(closed);
  { auto gone = std::move(tx); }
  EXPECT_EQ(closed->seen, (std::vector<std::string>{"channel closed"}));
}

// Counts its wakes, and may send from inside one as a relay does; armed again by the test before each send.
class CountingWaiter final : public detail::Waiter {
 public:
  explicit CountingWaiter(std::function<void()> on_wake = {}) : on_wake_(std::move(on_wake)) {}
  int wakes = 0;

 private:
  void on_wake(std::error_code) override {}
  void after_wake(bool) override {
    ++wakes;
    if (on_wake_) on_wake_();
  }
  std::function<void()> on_wake_;
};

// More waiters than a send holds on its stack, on two channels, the second sent on from a wake of the first:
// every waiter of both is woken once per send, round after round.
TEST(Broadcast, ManyWaitersAreEachWokenOnceAlsoWhenAWakeSendsOnAnotherChannelWithMany) {
  auto [inner_tx, inner_rx] = broadcast::channel<int>(4);
  auto [outer_tx, outer_rx] = broadcast::channel<int>(4);
  std::vector<std::shared_ptr<CountingWaiter>> inner, outer;
  for (int i = 0; i < 6; ++i) inner.push_back(std::make_shared<CountingWaiter>());
  outer.push_back(std::make_shared<CountingWaiter>([&tx = inner_tx] { ASSERT_TRUE(tx.send(0).has_value()); }));
  for (int i = 0; i < 6; ++i) outer.push_back(std::make_shared<CountingWaiter>());
  for (int round = 1; round <= 3; ++round) {
    for (auto& w : inner) {
      w->rearm();
      inner_rx.on_recv().subscribe(w);
    }
    for (auto& w : outer) {
      w->rearm();
      outer_rx.on_recv().subscribe(w);
    }
    ASSERT_TRUE(outer_tx.send(round).has_value());
    for (auto& w : outer) EXPECT_EQ(w->wakes, round);
    for (auto& w : inner) EXPECT_EQ(w->wakes, round);
    ASSERT_TRUE(inner_rx.try_recv().has_value());
    ASSERT_TRUE(outer_rx.try_recv().has_value());
  }
}

}  // namespace
}  // namespace zarn::rt
