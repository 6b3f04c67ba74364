/*
 * Runs posted jobs on a fixed set of threads, started in the order they were posted. One mutex
 * guards the queue, the running count and the stop flag. Stopping lets the queued jobs run before
 * the threads are joined.
 */
#include "zarn/runtime/thread_pool.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace zarn::rt {

std::expected<std::unique_ptr<ThreadPool>, RuntimeError> ThreadPool::create(std::size_t threads,
                                                                            std::string_view name) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  const std::string thread_name(name);
  try {
    // Zero threads still gives one. If a spawn fails, the threads already started are joined
    // before the pool goes, as they hold a raw pointer to it.
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
      pool->threads_.emplace_back([p = pool.get(), thread_name] {
        set_current_thread_name(thread_name);
        p->run();
      });
  } catch (const std::system_error&) {
    pool->stop_and_join();
    return std::unexpected(RuntimeError::ThreadSpawnFailed);
  }
  return pool;
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::stop_and_join() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void ThreadPool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

// Must not be called from a job of this pool: that job counts as running, so the wait would not
// end.
void ThreadPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

void ThreadPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    // Destroyed unlocked, so a captured object's destructor may post, and before running_ drops,
    // so wait_idle does not return while captures are alive.
    job = nullptr;
    lock.lock();
    --running_;
    if (jobs_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace zarn::rt
