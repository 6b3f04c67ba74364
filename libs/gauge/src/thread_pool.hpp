#pragma once
// A fixed set of named worker threads that runs a batch of tasks and waits for all of them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zarn::gauge {

class NamedThreadPool {
 public:
  // `size` threads named "<prefix><index>"; fails with the system's reason when a thread cannot start.
  static std::expected<std::unique_ptr<NamedThreadPool>, std::string> create(std::size_t size, std::string_view prefix);
  ~NamedThreadPool();
  NamedThreadPool(const NamedThreadPool&) = delete;
  NamedThreadPool& operator=(const NamedThreadPool&) = delete;

  // Runs every task on the pool and returns when all have finished. The tasks must not throw.
  void run_all(std::span<const std::function<void()>> tasks);

 private:
  NamedThreadPool() = default;
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<const std::function<void()>*> queue_;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zarn::gauge
