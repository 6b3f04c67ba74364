/*
 * Checks how stopping a background task ends it, and what the caller learns from the result. Two
 * kinds of task are used, one that polls its cancellation token and one that sleeps through it,
 * and they are stopped from a plain thread, from a runtime's own worker and from a current-thread
 * runtime. stop() consumes the task, so a test that wants the final outcome takes a join handle
 * first. The log capture is opened before the task is spawned, so that it sees the records of the
 * whole run.
 */
#include "zarn/sdk/background_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zarn/runtime/log.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::sdk {
namespace background_task_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
namespace log = rt::log;
constexpr std::string_view kBackgroundTaskTarget = "zarn_sdk::background_task";

rt::RuntimeHandle multi(std::size_t workers = 2) {
  rt::RuntimeOptions o;
  o.workers = workers;
  o.thread_name = "bg-test";
  return rt::Runtime::multi_thread(std::move(o)).value();
}

// A poll that looks at its token every 10 ms.
BackgroundTask polite(const rt::RuntimeHandle& runtime, std::atomic<bool>& ended) {
  // The task writes through a reference, so the caller's flag must outlive it; the tests stop the
  // task before the flag goes out of scope.
  return BackgroundTask::spawn(runtime, "Glove-L", [&ended](rt::CancellationToken stop) -> asio::awaitable<void> {
    while (!stop.is_cancelled()) co_await rt::sleep(10ms);
    // Reached only by leaving the loop, so a true flag means the body ran to its end and was not
    // aborted on the way.
    ended = true;
  });
}

// A task that sleeps without looking at its token.
BackgroundTask stubborn(const rt::RuntimeHandle& runtime) {
  return BackgroundTask::spawn(runtime, "Hand-R", [](rt::CancellationToken) -> asio::awaitable<void> {
    // Longer than any timeout the tests pass to stop(), so the sleep cannot end by itself and be
    // taken for a successful stop.
    co_await rt::sleep(10s);
  });
}

TEST(BackgroundTask, StopFromAPlainThreadWaitsForTheEnd) {
  log::Capture cap;
  auto runtime = multi();
  std::atomic<bool> ended{false};
  EXPECT_TRUE(polite(runtime, ended).stop(2s));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kBackgroundTaskTarget, "[Glove-L] background task exited"));
}

TEST(BackgroundTask, ATaskThatIgnoresItsTokenIsAbortedAfterTheTimeout) {
  log::Capture cap;
  auto runtime = multi();
  auto task = stubborn(runtime);
  auto join = task.join_handle();
  EXPECT_FALSE(std::move(task).stop(200ms));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kBackgroundTaskTarget, "[Hand-R] background task still running after 200ms, giving up"));
  // A false result only says that the wait was given up. The join shows that the task was really
  // aborted and does not go on sleeping.
  auto r = join.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_aborted());
}

TEST(BackgroundTask, ATaskAbortedElsewhereCountsAsEnded) {
  log::Capture cap;
  auto runtime = multi();
  auto task = stubborn(runtime);
  // The loop below waits until the abort has taken effect, so that stop() meets a task that has
  // already ended.
  task.join_handle().abort();
  while (!task.join_handle().is_finished()) std::this_thread::sleep_for(1ms);
  // True means that the task is over, not that it ended well; the abnormal end shows only in the
  // log.
  EXPECT_TRUE(std::move(task).stop(2s));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kBackgroundTaskTarget, "[Hand-R] background task ended abnormally: "));
}

TEST(BackgroundTask, StopFromAMultiThreadWorkerOfTheSameRuntime) {
  log::Capture cap;
  auto runtime = multi(1);  // the caller's worker is the only one: the wait must lend it out
  std::atomic<bool> ended{false};
  auto task = polite(runtime, ended);
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this statement. That is long enough because block_on returns only once the coroutine is
  // done.
  const bool stopped = runtime->block_on([&]() -> asio::awaitable<bool> { co_return std::move(task).stop(2s); }());
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(ended);
}

// A one-shot command's worker runs the runtime itself while it waits: a polite task ends, a stubborn one is given
// up on after the timeout and aborted, as from any other caller.
TEST(BackgroundTask, StopFromTheWorkerOfARuntimeThatDrivesWhenBlocking) {
  log::Capture cap;
  rt::RuntimeOptions o;
  o.workers = 1;
  o.thread_name = "bg-drive";
  o.drive_when_blocking = true;
  auto runtime = rt::Runtime::multi_thread(std::move(o)).value();
  std::atomic<bool> ended{false};
  auto task = polite(runtime, ended);
  auto late = stubborn(runtime);
  auto late_join = late.join_handle();
  const auto [stopped, gave_up] = runtime->block_on([&]() -> asio::awaitable<std::pair<bool, bool>> {
    const bool a = std::move(task).stop(2s);
    // The second stop runs on the same single worker after the first has returned, so the first
    // wait must have left the runtime usable.
    const bool b = std::move(late).stop(100ms);
    co_return std::pair{a, b};
  }());
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(gave_up);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kBackgroundTaskTarget, "[Hand-R] background task still running after 100ms, giving up"));
  auto r = late_join.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_aborted());
}

TEST(BackgroundTask, StopFromACurrentThreadRuntimeDoesNotWait) {
  log::Capture cap;
  auto runtime = multi();
  auto task = stubborn(runtime);
  auto join = task.join_handle();
  auto local = rt::Runtime::current_thread();
  const auto before = std::chrono::steady_clock::now();
  // The caller's runtime is not the one the task runs on.
  const bool stopped = local->block_on([&]() -> asio::awaitable<bool> { co_return std::move(task).stop(2s); }());
  // False although the cancel was sent: without waiting, stop() cannot report that the task has
  // ended.
  EXPECT_FALSE(stopped);
  // Well under the 2 s timeout, so the call cannot have waited it out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kBackgroundTaskTarget, "[Hand-R] current_thread caller: cancel sent without waiting"));
  auto r = join.join_blocking();
  ASSERT_FALSE(r.has_value()) << "aborted";
  EXPECT_TRUE(r.error().is_aborted());
}

}  // namespace
}  // namespace background_task_test
}  // namespace zarn::sdk
