#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "zarn/runtime/cancel.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/mutex.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::rt {
namespace {

using namespace std::chrono_literals;

RuntimeHandle clocked_multi(std::size_t workers, std::shared_ptr<Clock> clock = nullptr) {
  RuntimeOptions options;
  options.workers = workers;
  options.clock = std::move(clock);
  return Runtime::multi_thread(std::move(options)).value();
}

TEST(AsyncMutex, IsHeldAcrossSuspensionPoints) {
  auto rt = clocked_multi(4);
  AsyncMutex m;
  int inside = 0, overlaps = 0, total = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto guard = co_await m.lock();
      if (++inside > 1) ++overlaps;
      co_await sleep(100us);  // another thread may run meanwhile, but not in here
      ++total;
      --inside;
    }
  };
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 4; ++i) hs.push_back(spawn(rt, worker()));
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking().has_value());
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(total, 80);
}

TEST(AsyncMutex, AnAbortedWaiterDoesNotSwallowTheRelease) {
  auto rt = clocked_multi(2);
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  auto take = [&]() -> asio::awaitable<void> { auto g = co_await m.lock(); };
  auto first = spawn(rt, take());
  auto second = spawn(rt, take());
  std::this_thread::sleep_for(5ms);  // both wait now
  holder.reset();                    // wakes one of them...
  first.abort();                     // ...which may be the one that goes away
  (void)first.join_blocking();
  EXPECT_TRUE(second.join_blocking().has_value());
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(CancellationToken, ChildrenFollowTheirParentOnly) {
  CancellationToken parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  auto sibling = parent.child_token();
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child_token().is_cancelled());  // born cancelled

  auto rt = clocked_multi(1);
  CancellationToken later;
  auto wait = [](CancellationToken t) -> asio::awaitable<void> { co_await t.cancelled(); };
  auto h = spawn(rt, wait(later.child_token()));
  std::this_thread::sleep_for(5ms);
  later.cancel();
  EXPECT_TRUE(h.join_blocking().has_value());
}

TEST(Select, BiasedPollsInTheGivenOrderAndLeavesTheLoserUntouched) {
  auto rt = clocked_multi(1);
  auto [tx, rx] = mpsc::channel<int>(4);
  ASSERT_TRUE(tx.try_send(1).has_value());
  CancellationToken token;
  token.cancel();
  auto r = rt->block_on(select_biased(token.on_cancelled(), rx.on_recv()));
  EXPECT_EQ(r.index(), 0u);                // cancelled wins over a waiting message...
  EXPECT_EQ(rx.try_recv().value(), 1);     // ...which stays in the channel
  auto none = rt->block_on(select_biased(rx.on_recv(), on_sleep(1ms)));
  EXPECT_EQ(none.index(), 1u);
}

TEST(Select, RandomOrderGivesEveryReadyBranchItsTurn) {
  auto rt = clocked_multi(1);
  CancellationToken a, b;
  a.cancel();
  b.cancel();
  int first = 0;
  for (int i = 0; i < 200; ++i) first += rt->block_on(select_random(a.on_cancelled(), b.on_cancelled())).index() == 0;
  EXPECT_GT(first, 40);
  EXPECT_LT(first, 160);
}

TEST(Select, ACancelledSelectConsumesNothing) {
  auto rt = clocked_multi(2);
  auto [tx, rx] = mpsc::channel<int>(4);
  auto wait = [&rx]() -> asio::awaitable<void> { (void)co_await select_biased(rx.on_recv(), on_sleep(10s)); };
  auto h = spawn(rt, wait());
  std::this_thread::sleep_for(5ms);
  h.abort();
  EXPECT_TRUE(h.join_blocking().error().is_aborted());
  ASSERT_TRUE(tx.try_send(4).has_value());
  EXPECT_EQ(rx.try_recv().value(), 4);
}

// A task aborted while its select waits sees the abort as operation_aborted, which it may catch and end on.
TEST(Select, AnAbortReachesTheWaitingTaskAsOperationAborted) {
  auto rt = clocked_multi(2);
  auto [tx, rx] = mpsc::channel<int>(4);
  std::error_code seen;
  auto wait = [&]() -> asio::awaitable<void> {
    try {
      (void)co_await select_random(rx.on_recv(), on_sleep(10s));
    } catch (const std::system_error& e) {
      seen = e.code();
    }
  };
  auto h = spawn(rt, wait());
  std::this_thread::sleep_for(5ms);
  h.abort();
  EXPECT_TRUE(h.join_blocking().has_value());
  EXPECT_EQ(seen, asio::error::operation_aborted);
}

// The time-out cancels the operation and waits for it to end: nothing of it is left behind.
TEST(Timeout, CancelsTheOperationAndLeavesNoTaskBehind) {
  auto rt = clocked_multi(2);
  auto [tx, rx] = mpsc::channel<int>(1);
  bool op_ended = false;
  struct OnEnd {
    bool* ended;
    ~OnEnd() { *ended = true; }
  };
  auto op = [&]() -> asio::awaitable<int> {
    OnEnd guard{&op_ended};
    co_return (co_await rx.recv()).value_or(-1);
  };
  auto r = rt->block_on([&]() -> asio::awaitable<std::expected<int, Elapsed>> {
    auto out = co_await with_timeout(10ms, op());
    EXPECT_TRUE(op_ended);  // already gone when the time-out is reported
    co_return out;
  }());
  EXPECT_EQ(r.error(), Elapsed{});
  EXPECT_EQ(r.error().to_string(), "deadline has elapsed");
  ASSERT_TRUE(tx.try_send(3).has_value());
  EXPECT_EQ(rx.try_recv().value(), 3);  // the cancelled receive took nothing

  auto in_time = rt->block_on(with_timeout(5s, []() -> asio::awaitable<int> { co_return 8; }()));
  EXPECT_EQ(in_time.value(), 8);
}

TEST(Timeout, FollowsAManualClock) {
  auto clock = std::make_shared<ManualClock>();
  auto rt = clocked_multi(1, clock);
  auto [tx, rx] = mpsc::channel<int>(1);
  auto op = [&]() -> asio::awaitable<std::expected<std::optional<int>, Elapsed>> {
    co_return co_await with_timeout(1h, rx.recv());
  };
  auto h = spawn(rt, op());
  while (clock->sleepers() == 0) std::this_thread::sleep_for(1ms);
  clock->advance(59min);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(h.is_finished());
  clock->advance(1min);
  EXPECT_EQ(h.join_blocking().value().error(), Elapsed{});
}

// The time limit of a race the operation won goes with it, and a caller cancelled while it waits is told it was
// aborted, not that the time ran out.
TEST(Timeout, LeavesNoSleeperBehindAndAnAbortIsNoTimeOut) {
  auto clock = std::make_shared<ManualClock>();
  auto rt = clocked_multi(1, clock);
  auto [tx, rx] = mpsc::channel<int>(1);
  auto op = [&]() -> asio::awaitable<std::expected<std::optional<int>, Elapsed>> {
    co_return co_await with_timeout(1h, rx.recv());
  };
  auto won = spawn(rt, op());
  while (clock->sleepers() == 0) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(tx.try_send(5).has_value());
  EXPECT_EQ(won.join_blocking().value().value(), std::optional<int>(5));
  EXPECT_EQ(clock->sleepers(), 0u);

  auto aborted = spawn(rt, op());
  while (clock->sleepers() == 0) std::this_thread::sleep_for(1ms);
  aborted.abort();
  EXPECT_TRUE(aborted.join_blocking().error().is_aborted());
  EXPECT_EQ(clock->sleepers(), 0u);
  ASSERT_TRUE(tx.try_send(6).has_value());
  EXPECT_EQ(rx.try_recv().value(), 6);  // the aborted receive took nothing
}

TEST(Time, DeadlinesSaturateAndTheWallClockIsInMicroseconds) {
  EXPECT_EQ(deadline_after(Duration::max()), TimePoint::max());
  auto sys = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_NEAR(static_cast<double>(utc_now_us()), static_cast<double>(sys.count()), 1e6);

  ManualClock clock(1'000'000);
  clock.advance(1500us);
  EXPECT_EQ(clock.utc_now_us(), 1'001'500u);
  clock.set_utc_us(42);
  EXPECT_EQ(clock.utc_now_us(), 42u);
}

TEST(Interval, SkipsMissedTicksAndKeepsItsSchedule) {
  auto clock = std::make_shared<ManualClock>();
  auto rt = clocked_multi(1, clock);
  const auto t0 = clock->now();
  auto ticks = mpsc::unbounded_channel<TimePoint>();
  auto run = [](Interval* iv, mpsc::Sender<TimePoint> out) -> asio::awaitable<void> {
    for (;;) (void)out.try_send(co_await iv->tick());
  };
  std::optional<Interval> iv;
  rt->block_on([&]() -> asio::awaitable<void> {
    iv.emplace(10ms);
    co_return;
  }());
  auto h = spawn(rt, run(&*iv, ticks.first));
  auto next = [&] { return ticks.second.blocking_recv().value(); };
  EXPECT_EQ(next(), t0);  // at once
  while (clock->sleepers() == 0) std::this_thread::sleep_for(1ms);
  clock->advance(35ms);                // ticks at 10, 20 and 30 are due: one late tick, not three
  EXPECT_EQ(next(), t0 + 10ms);
  while (clock->sleepers() == 0) std::this_thread::sleep_for(1ms);
  clock->advance(4ms);                 // 39 ms: the next tick is at 40, on the old schedule
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(ticks.second.try_recv().has_value());
  clock->advance(1ms);
  EXPECT_EQ(next(), t0 + 40ms);
  h.abort();
  (void)h.join_blocking();
}

TEST(CtrlC, EveryListenerSeesEveryPressAndAPressWaitsForItsListener) {
  auto a = CtrlC::listen();
  ASSERT_TRUE(a.has_value());
  auto b = CtrlC::listen();
  auto before = CtrlC::presses();
  std::raise(SIGINT);  // the process lives on: the handling is installed
  auto rt = clocked_multi(1);
  auto pressed = [](CtrlCListener* l) -> asio::awaitable<std::uint64_t> { co_return co_await l->pressed(); };
  EXPECT_EQ(rt->block_on(pressed(&*a)), before + 1);  // it came before anyone waited
  EXPECT_EQ(rt->block_on(pressed(&*b)), before + 1);
  auto second = spawn(rt, pressed(&*a));
  std::this_thread::sleep_for(5ms);
  std::raise(SIGINT);
  EXPECT_EQ(second.join_blocking().value(), before + 2);  // a second press can be told apart
}

// The kernel gives a signal sent to the process from outside to its main thread first, which is mostly asleep in
// block_on.
// The kernel gives a signal sent to the process from outside to its main thread first, which is mostly asleep in
// block_on.
TEST(CtrlC, APressFromOutsideReachesItsListenerWhileTheMainThreadSleepsInBlockOn) {
  auto listener = CtrlC::listen();
  ASSERT_TRUE(listener.has_value());
  const auto before = CtrlC::presses();
  auto rt = clocked_multi(1);
  auto pressed = [](CtrlCListener* l) -> asio::awaitable<std::expected<std::uint64_t, Elapsed>> {
    co_return co_await with_timeout(30s, l->pressed());
  };
  std::thread presser([main = ::gettid()] {
    // Once the main thread sleeps in block_on, on its futex word (a press before that would be counted too).
    const auto path = "/proc/self/task/" + std::to_string(main) + "/syscall";
    const std::string sleeping = std::to_string(SYS_futex) + " ";
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      std::ifstream in(path);
      std::string line;
      std::getline(in, line);
      if (line.starts_with(sleeping)) break;
      std::this_thread::sleep_for(1ms);
    }
    // From another process, as a terminal's Ctrl+C comes: one of ours the kernel would give to the sender.
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::kill(self, SIGINT) == 0 ? 0 : 1);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
  });
  const auto got = rt->block_on(pressed(&*listener));
  presser.join();
  ASSERT_TRUE(got.has_value()) << "the press did not reach its listener in 30 s";
  EXPECT_EQ(*got, before + 1);
}

TEST(TermSignal, ASigtermReachesItsListenersAndNotTheCtrlCOnes) {
  auto term = TermSignal::listen();
  ASSERT_TRUE(term.has_value());
  auto ctrl_c = CtrlC::listen();
  ASSERT_TRUE(ctrl_c.has_value());
  auto before = TermSignal::received();
  std::raise(SIGTERM);  // handled: the process lives on
  auto rt = clocked_multi(1);
  auto pressed = [](SignalListener* l) -> asio::awaitable<std::uint64_t> { co_return co_await l->pressed(); };
  EXPECT_EQ(rt->block_on(pressed(&*term)), before + 1);
  EXPECT_FALSE(ctrl_c->on_press().poll().has_value());
}

TEST(ExitNow, RunsTheFlushHooksAndLeavesWithoutWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // this process already runs threads
  EXPECT_EXIT(
      {
        on_exit_flush([] { std::fputs("flushed first\n", stderr); });
        auto rt = clocked_multi(1);
        spawn_blocking(rt, [] { std::this_thread::sleep_for(1h); });  // would hold up a normal exit
        exit_now(3);
      },
      testing::ExitedWithCode(3), "flushed first");
}

}  // namespace
}  // namespace zarn::rt
