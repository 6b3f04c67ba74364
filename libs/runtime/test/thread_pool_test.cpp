#include "zarn/runtime/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace zarn::rt {
namespace {

using namespace std::chrono_literals;

// Each job waits until every thread of the pool holds one: only a pool of exactly that size gets there, and only
// if its threads run side by side.
TEST(ThreadPool, RunsItsChosenNumberOfThreadsSideBySide) {
  for (std::size_t size : {1u, 3u}) {
    auto pool = ThreadPool::create(size, "pool-test-worker-long-name").value();
    EXPECT_EQ(pool->size(), size);
    std::mutex m;
    std::condition_variable cv;
    std::size_t inside = 0;
    std::set<std::string> names;
    std::atomic<int> met{0};
    for (std::size_t i = 0; i < size; ++i)
      pool->post([&] {
        std::unique_lock lock(m);
        names.insert(current_thread_name());
        ++inside;
        cv.notify_all();
        if (cv.wait_for(lock, 60s, [&] { return inside == size; })) ++met;
      });
    pool->wait_idle();
    EXPECT_EQ(met.load(), static_cast<int>(size));
    EXPECT_EQ(names, std::set<std::string>{os_thread_name("pool-test-worker-long-name")});
  }
}

TEST(ThreadPool, ZeroCountsAsOneAndDestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    auto pool = ThreadPool::create(0, "pool-test").value();
    EXPECT_EQ(pool->size(), 1u);
    for (int i = 0; i < 100; ++i) pool->post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace zarn::rt
