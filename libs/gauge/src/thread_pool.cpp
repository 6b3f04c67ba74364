/*
 * Workers sleep on wake_ until run_all queues a batch, then run tasks outside the lock and count
 * them off in pending_; the last one signals done_. The mutex guards queue_, pending_ and
 * stopping_. Destruction sets stopping_, wakes the workers and joins them.
 */
#include "thread_pool.hpp"

#include <pthread.h>

#include <system_error>

namespace zarn::gauge {

std::expected<std::unique_ptr<NamedThreadPool>, std::string> NamedThreadPool::create(std::size_t size,
                                                                                     std::string_view prefix) {
  std::unique_ptr<NamedThreadPool> pool(new NamedThreadPool());
  try {
    for (std::size_t i = 0; i < size; ++i) {
      pool->threads_.emplace_back([p = pool.get()] { p->work(); });
      // Linux keeps 15 bytes of a thread name; ours are shorter.
      const std::string name = std::string(prefix) + std::to_string(i);
      pthread_setname_np(pool->threads_.back().native_handle(), name.substr(0, 15).c_str());
    }
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));  // the destructor joins what started
  }
  return pool;
}

NamedThreadPool::~NamedThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void NamedThreadPool::run_all(std::span<const std::function<void()>> tasks) {
  std::unique_lock lock(mutex_);
  // Only pointers are queued; the caller's functions stay alive because run_all blocks until
  // pending_ is back to 0.
  for (const auto& t : tasks) queue_.push_back(&t);
  pending_ += tasks.size();
  wake_.notify_all();
  done_.wait(lock, [&] { return pending_ == 0; });
}

void NamedThreadPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Reached with an empty queue only when stopping, so tasks already queued still run first.
    if (queue_.empty()) return;  // stopping
    const std::function<void()>* task = queue_.front();
    queue_.pop_front();
    lock.unlock();
    (*task)();
    lock.lock();
    if (--pending_ == 0) done_.notify_all();
  }
}

}  // namespace zarn::gauge
