#include "zarn/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "zarn/runtime/detail/wait.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/task_end.hpp"
#include "zarn/runtime/task_set.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::rt {
namespace {

using namespace std::chrono_literals;

RuntimeHandle named_multi(std::size_t workers, std::string name = "zarn-test") {
  RuntimeOptions options;
  options.workers = workers;
  options.thread_name = std::move(name);
  return Runtime::multi_thread(std::move(options)).value();
}

// A one-time flag that a plain thread can wait for with a bound (a failing test must not hang).
class Flag {
 public:
  void set() {
    std::lock_guard lock(m_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds d = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(m_);
    return set_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

asio::awaitable<RuntimeKind> kind_inside() { co_return current_runtime_kind(); }

TEST(Runtime, ReportsTheKindOfTheCallingThread) {
  EXPECT_EQ(current_runtime_kind(), RuntimeKind::None);
  EXPECT_EQ(Runtime::current(), nullptr);

  auto mt = named_multi(2);
  EXPECT_EQ(mt->block_on(kind_inside()), RuntimeKind::MultiThread);
  auto ct = Runtime::current_thread();
  EXPECT_EQ(ct->block_on(kind_inside()), RuntimeKind::CurrentThread);
  EXPECT_EQ(current_runtime_kind(), RuntimeKind::None);  // restored after block_on

  // Blocking-pool threads may block: they count as no runtime, but know whose they are.
  auto h = spawn_blocking(mt, [] { return std::pair{current_runtime_kind(), Runtime::current()}; });
  auto [kind, owner] = h.join_blocking().value();
  EXPECT_EQ(kind, RuntimeKind::None);
  EXPECT_EQ(owner, mt);
}

TEST(Runtime, WorkersCarryTheShortenedName) {
  auto rt = named_multi(1, "subscription-hub");
  auto name = rt->block_on([]() -> asio::awaitable<std::string> { co_return current_thread_name(); }());
  EXPECT_EQ(name, "subscription-hu");
}

TEST(ThreadName, KeepsTheFirstFifteenBytesWithoutSplittingACharacter) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"zarn-worker", "zarn-worker"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"subscription-hub", "subscription-hu"},
      {"telemetry-worker", "telemetry-worke"},
      {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},  // 'é' would straddle byte 15
  };
  for (auto& c : cases) EXPECT_EQ(os_thread_name(c.in), c.out) << c.in;
}

// Every worker of a 2-thread runtime blocks in place at once; the work they wait for can only run
// if the runtime lent itself other threads.
TEST(BlockInPlace, EveryWorkerBlockingAtOnceStillMakesProgress) {
  auto rt = named_multi(2);
  std::atomic<int> blocked{0};
  Flag released;
  auto blocker = [&]() -> asio::awaitable<bool> {
    auto r = block_in_place([&] {
      ++blocked;
      return released.wait();
    });
    co_return r.value();
  };
  auto a = spawn(rt, blocker());
  auto b = spawn(rt, blocker());
  while (blocked.load() < 2) std::this_thread::sleep_for(1ms);
  // Both workers are now blocked; this task needs a thread of the runtime to run at all.
  auto free_them = [&]() -> asio::awaitable<void> {
    released.set();
    co_return;
  };
  auto freer = spawn(rt, free_them());
  ASSERT_TRUE(released.wait()) << "no thread served the runtime while its workers blocked";
  EXPECT_TRUE(a.join_blocking().value());
  EXPECT_TRUE(b.join_blocking().value());
  EXPECT_TRUE(freer.join_blocking().has_value());
}

// A worker that blocks on a task drives the runtime in place meanwhile. A stand-in's retirement that it takes then
// must not park it there: the task it drives for would never be seen to end.
TEST(BlockInPlace, ARetirementTakenWhileDrivingInPlaceDoesNotParkTheDriver) {
  RuntimeOptions options;
  options.workers = 1;
  options.drive_when_blocking = true;
  options.thread_name = "zarn-test";
  auto rt = Runtime::multi_thread(std::move(options)).value();
  auto inner = []() -> asio::awaitable<int> {
    (void)block_in_place([] { std::this_thread::sleep_for(1ms); });  // a stand-in serves, then retires
    co_await sleep(1ms);
    co_return 1;
  };
  auto outer = [&]() -> asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < 50; ++i) n += rt->block_on(inner());
    co_return n;
  };
  auto h = spawn(rt, outer());
  auto done = detail::block_on_branch_until(h.on_join(), std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(done.has_value()) << "a worker driving in place was parked";
  EXPECT_EQ(done->value(), 50);
}

// The fallback runtime of blocking calls made off any runtime is one current-thread runtime that
// several plain threads may drive at once.
TEST(CurrentThreadRuntime, SeveralPlainThreadsCanBlockOnItAtOnce) {
  auto ct = Runtime::current_thread();
  auto [tx, rx] = mpsc::channel<int>(1);
  auto wait_for_value = [](mpsc::Receiver<int>* rx) -> asio::awaitable<int> {
    auto v = co_await rx->recv();
    co_return v.value_or(-1);
  };
  auto send_later = [](mpsc::Sender<int> tx) -> asio::awaitable<int> {
    co_await sleep(5ms);
    (void)co_await tx.send(11);
    co_return 0;
  };
  int got = 0;
  std::thread receiver([&] { got = ct->block_on(wait_for_value(&rx)); });
  std::thread sender([&, tx = tx] { ct->block_on(send_later(tx)); });
  sender.join();
  receiver.join();
  EXPECT_EQ(got, 11);
}

TEST(BlockInPlace, OnACurrentThreadRuntimeFailsAndRunsNothing) {
  auto ct = Runtime::current_thread();
  bool ran = false;
  auto r = ct->block_on([&]() -> asio::awaitable<std::expected<void, RuntimeError>> {
    co_return block_in_place([&] { ran = true; });
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RuntimeError::CurrentThreadRuntimeNotSupported);
  EXPECT_FALSE(ran);
  EXPECT_EQ(to_string(r.error()), "Sync API not supported in current-thread runtime. Please use async API instead.");
}

asio::awaitable<std::string> name_of_thread(bool* started) {
  *started = true;
  co_return current_thread_name();
}

TEST(RunBlocking, FollowsTheRuntimeOfTheCallingThread) {
  auto conn = named_multi(1, "conn-rt");
  auto other = named_multi(1, "caller-rt");
  bool started = false;

  // Plain thread: the request runs on the given runtime.
  EXPECT_EQ(run_blocking(conn, name_of_thread(&started)).value(), "conn-rt");

  // Multi-thread worker: it blocks in place on the caller's runtime, not the given one.
  auto on_worker = other->block_on([&]() -> asio::awaitable<std::string> {
    co_return run_blocking(conn, name_of_thread(&started)).value();
  }());
  EXPECT_EQ(on_worker, "caller-rt");

  // Current-thread runtime: refused, and the request never starts.
  started = false;
  auto ct = Runtime::current_thread();
  auto refused = ct->block_on([&]() -> asio::awaitable<std::expected<std::string, RuntimeError>> {
    co_return run_blocking(conn, name_of_thread(&started));
  }());
  EXPECT_EQ(refused.error(), RuntimeError::CurrentThreadRuntimeNotSupported);
  EXPECT_FALSE(started);
}

// A one-shot command's worker waits for its requests by running them itself: no thread stands in for it, a
// request that sleeps or blocks on the runtime in turn still ends, and its result and exception come back.
TEST(BlockOn, ARuntimeThatDrivesWhenBlockingRunsTheRequestOnItsWorker) {
  RuntimeOptions options;
  options.workers = 1;
  options.thread_name = "drive-rt";
  options.drive_when_blocking = true;
  auto rt = Runtime::multi_thread(std::move(options)).value();
  auto thread_of = []() -> asio::awaitable<std::thread::id> {
    co_await sleep(2ms);
    co_return std::this_thread::get_id();
  };
  auto outer = [&]() -> asio::awaitable<bool> {
    const auto here = std::this_thread::get_id();
    const auto slept = rt->block_on(thread_of());
    const auto nested = rt->block_on([&]() -> asio::awaitable<std::thread::id> {
      co_return run_blocking(rt, thread_of()).value();
    }());
    EXPECT_THROW(rt->block_on([]() -> asio::awaitable<int> {
      co_await sleep(1ms);
      throw std::runtime_error("request failed");
    }()),
                 std::runtime_error);
    co_return slept == here && nested == here;
  };
  EXPECT_TRUE(rt->block_on(outer()));
}

// A wait for a task's end from each kind of thread, for a task that needs the waiting thread's own runtime to run
// (a plain thread waits for one on a runtime of its own): it ends, and a task that never ends is given up on in time.
TEST(WaitForEnd, FromEachKindOfThreadSeesTheEndOrGivesUpInTime) {
  RuntimeOptions driving;
  driving.workers = 1;
  driving.thread_name = "drive-rt";
  driving.drive_when_blocking = true;
  struct Case {
    const char* name;
    RuntimeHandle rt;  // where the waiting thread runs (null: a plain thread)
  };
  const Case cases[] = {
      {"plain thread", nullptr},
      {"multi-thread worker", named_multi(1)},
      {"driving worker", Runtime::multi_thread(std::move(driving)).value()},
      {"current-thread runtime", Runtime::current_thread()},
  };
  for (const auto& c : cases) {
    // A current-thread runtime runs nothing while its thread waits plainly: its tasks run on another runtime.
    const RuntimeHandle tasks =
        c.rt && c.rt->kind() == RuntimeKind::MultiThread ? c.rt : named_multi(1, "task-rt");
    auto [tx, rx] = mpsc::channel<int>(1);
    JoinHandle<void> never;
    auto waits = [&]() -> std::pair<bool, bool> {
      auto ended = wait_for_end(spawn(tasks, []() -> asio::awaitable<void> { co_await sleep(5ms); }()), 10s);
      never = spawn(tasks, [](mpsc::Receiver<int>* rx) -> asio::awaitable<void> { (void)co_await rx->recv(); }(&rx));
      return {ended.has_value() && ended->has_value(), !wait_for_end(never, 30ms).has_value()};
    };
    std::pair<bool, bool> seen;
    if (!c.rt) {
      seen = waits();
    } else {
      seen = c.rt->block_on([&]() -> asio::awaitable<std::pair<bool, bool>> { co_return waits(); }());
    }
    EXPECT_TRUE(seen.first) << c.name << ": the task's end";
    EXPECT_TRUE(seen.second) << c.name << ": the time limit";
    never.abort();
    EXPECT_TRUE(wait_for_end(never, 10s).has_value()) << c.name << ": the aborted task's end";
  }
}

TEST(RunBlocking, GivesTheRequestsOwnResultAndException) {
  auto rt = named_multi(1);
  auto r = run_blocking(rt, []() -> asio::awaitable<std::expected<int, std::string>> {
    co_return std::unexpected(std::string("device said no"));
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error(), "device said no");
  EXPECT_THROW(run_blocking(rt, []() -> asio::awaitable<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
}

asio::awaitable<int> forever(mpsc::Receiver<int>& rx) {
  auto v = co_await rx.recv();
  co_return v.value_or(-1);
}

TEST(Spawn, JoinGivesResultAbortAndFailure) {
  auto rt = named_multi(2);
  EXPECT_EQ(spawn(rt, []() -> asio::awaitable<int> { co_return 42; }()).join_blocking().value(), 42);

  auto [tx, rx] = mpsc::channel<int>(1);
  auto stuck = spawn(rt, forever(rx));
  stuck.abort();
  auto aborted = stuck.join_blocking();
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(aborted.error().is_aborted());
  EXPECT_EQ(aborted.error().to_string(), "task was aborted");

  auto failed = spawn(rt, []() -> asio::awaitable<int> {
                  throw std::runtime_error("sensor on fire");
                  co_return 0;
                }()).join_blocking();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_failed());
  EXPECT_EQ(failed.error().to_string(), "task failed: sensor on fire");
}

TEST(Spawn, AwaitingAJoinFromAnotherTask) {
  auto rt = named_multi(2);
  auto r = rt->block_on([]() -> asio::awaitable<std::expected<int, JoinError>> {
    auto h = spawn([]() -> asio::awaitable<int> {
      co_await sleep(5ms);
      co_return 7;
    }());
    co_return co_await h.join();
  }());
  EXPECT_EQ(r.value(), 7);
}

TEST(Spawn, ADroppedHandleDetaches) {
  auto rt = named_multi(1);
  Flag done;
  auto body = [&]() -> asio::awaitable<void> {
    co_await sleep(10ms);
    done.set();
  };
  { auto h = spawn(rt, body()); }
  EXPECT_TRUE(done.wait());
}

TEST(Spawn, TasksARuntimeDropsUnrunReportAborted) {
  auto ct = Runtime::current_thread();
  bool ran = false;
  auto h = spawn(ct, [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  }());
  ct.reset();  // never driven: the task is dropped with it
  auto r = h.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_aborted());
  EXPECT_FALSE(ran);
}

// The channel outlives the runtime: the task's wait must leave it when the runtime drops the task.
TEST(Spawn, ATaskSuspendedWhenItsRuntimeGoesReportsAbortedAndLeavesNoWaiter) {
  auto [tx, rx] = mpsc::channel<int>(1);
  JoinHandle<int> h;
  {
    auto rt = named_multi(2);
    h = spawn(rt, forever(rx));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(h.join_blocking().error().is_aborted());
  EXPECT_TRUE(tx.try_send(1).has_value());  // would touch the dead task's waiter if it were left
  EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST(TaskSet, AbortsWhatItOwnsWhenItGoes) {
  auto rt = named_multi(2);
  auto [tx, rx] = mpsc::channel<int>(1);
  JoinHandle<int> h;
  {
    TaskSet set;
    h = set.spawn(rt, forever(rx));
    EXPECT_EQ(set.size(), 1u);
  }
  auto r = h.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_aborted());
}

TEST(SpawnBlocking, RunsOnThePoolAndPostsTheResultBack) {
  auto rt = named_multi(1, "pool-owner");
  auto r = rt->block_on([]() -> asio::awaitable<std::expected<std::string, JoinError>> {
    auto h = spawn_blocking([] {
      std::this_thread::sleep_for(5ms);
      return current_thread_name();
    });
    co_return co_await h.join();
  }());
  EXPECT_EQ(r.value(), "pool-owner");

  auto failed = spawn_blocking(rt, []() -> int { throw std::runtime_error("disk full"); }).join_blocking();
  EXPECT_EQ(failed.error().message(), "disk full");
}

TEST(SpawnBlocking, AJobDroppedUnrunReportsAborted) {
  auto rt = named_multi(1);
  Flag started, release;
  auto busy = [&] {
    started.set();
    release.wait(5s);
  };
  RuntimeOptions one;
  one.workers = 1;
  one.max_blocking_threads = 1;
  auto small = Runtime::multi_thread(std::move(one)).value();
  auto first = spawn_blocking(small, busy);
  ASSERT_TRUE(started.wait());
  auto queued = spawn_blocking(small, [] { return 1; });  // waits for the only pool thread
  std::thread([&] {
    std::this_thread::sleep_for(20ms);
    release.set();
  }).detach();
  small->shutdown(5s);  // drops the queued job
  EXPECT_TRUE(queued.join_blocking().error().is_aborted());
  EXPECT_TRUE(first.join_blocking().has_value());
}

TEST(Shutdown, GivesUpOnBlockingWorkAfterTheDeadline) {
  auto rt = named_multi(1);
  Flag started, release;
  auto h = spawn_blocking(rt, [&] {
    started.set();
    release.wait(5s);
  });
  ASSERT_TRUE(started.wait());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt->shutdown(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  release.set();  // lets the detached job end before the test binary does
  h.join_blocking();
}

asio::awaitable<void> drop_last_handle(RuntimeHandle* last, Flag* dropped) {
  delete last;  // on one of the runtime's own workers
  dropped->set();
  co_return;
}

asio::awaitable<int> hold_forever(RuntimeHandle self, mpsc::Receiver<int>& rx) {
  (void)self;
  co_return co_await forever(rx);
}

// A task's state often holds a handle to the runtime it runs on: once the runtime is shut down, the suspended
// task goes with it and nothing keeps the runtime (its io_context and threads) alive.
TEST(Shutdown, ASuspendedTaskHoldingItsOwnRuntimeDoesNotKeepIt) {
  auto [tx, rx] = mpsc::channel<int>(1);
  auto rt = named_multi(2);
  const std::weak_ptr<Runtime> weak = rt;
  auto h = spawn(rt, hold_forever(rt, rx));
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(rt->shutdown(5s));
  rt.reset();
  ASSERT_TRUE(weak.expired());  // else the task is still held, and the join would wait for good
  EXPECT_TRUE(h.join_blocking().error().is_aborted());
}

TEST(Shutdown, DroppingARuntimeOnItsOwnWorkerDoesNotDeadlock) {
  auto* last = new RuntimeHandle(named_multi(2));
  Flag dropped;
  spawn(*last, drop_last_handle(last, &dropped));
  EXPECT_TRUE(dropped.wait());
}


// One event wakes two waiters on one thread: the first resumes inline and drops the last handle to the runtime the
// second would resume on, while the second's resumption waits for that inline run. The second must go, unrun,
// with its runtime, not post to a strand of the freed io_context afterwards.
TEST(Waiter, AResumptionDroppingTheRuntimeOfAWaiterWokenWithItLeavesThatWaiterUnrun) {
  auto home = named_multi(1, "zarn-home");
  auto* other = new RuntimeHandle(named_multi(1, "zarn-other"));
  std::weak_ptr<detail::AsyncWaiter> second;
  Flag second_armed, second_ran, first_done;
  // No copy of the strand outlives this coroutine: it must not outlive its io_context.
  asio::co_spawn(
      (*other)->make_strand(),
      [&]() -> asio::awaitable<void> {
        auto w = std::make_shared<detail::AsyncWaiter>(co_await asio::this_coro::executor);
        second = w;
        // Runs once this coroutine has suspended in the wait, on the same strand.
        asio::post(w->executor(), [&] { second_armed.set(); });
        co_await w->wait();
        second_ran.set();
      },
      asio::detached);
  ASSERT_TRUE(second_armed.wait());

  asio::co_spawn(
      home->context(),
      [&]() -> asio::awaitable<void> {
        auto first = std::make_shared<detail::AsyncWaiter>(co_await asio::this_coro::executor);
        // The event: a bare completion on the one worker, run once this coroutine waits.
        asio::post(home->context(), [first] { first->wake_inline(); });
        co_await first->wait();
        if (auto w = second.lock()) w->wake();  // deferred to the inline run this coroutine is part of
        delete other;                           // on a thread that is not the other runtime's: it goes here
        first_done.set();
      },
      asio::detached);
  ASSERT_TRUE(first_done.wait());
  // The inline run goes on to the deferred resumption after the coroutine above suspends; a task on the home
  // runtime runs after it.
  Flag after;
  asio::post(home->context(), [&] { after.set(); });
  ASSERT_TRUE(after.wait());
  EXPECT_FALSE(second_ran.is_set());
  EXPECT_TRUE(second.expired());
}

}  // namespace
}  // namespace zarn::rt
