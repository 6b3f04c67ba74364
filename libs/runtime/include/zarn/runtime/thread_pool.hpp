#pragma once
// A pool of a chosen number of named threads for CPU- and file-bound batch work (the runtime's blocking pool grows
// with demand instead). Jobs run in the order they were posted; destroying the pool runs what is queued and joins.
//
//   auto pool = rt::ThreadPool::create(4, "log-export");   // error: ThreadSpawnFailed
//   (*pool)->post([&] { work(i); });

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "zarn/runtime/runtime.hpp"

namespace zarn::rt {

class ThreadPool {
 public:
  // threads: 0 counts as 1. Threads are named with os_thread_name(name).
  static std::expected<std::unique_ptr<ThreadPool>, RuntimeError> create(std::size_t threads, std::string_view name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::move_only_function<void()> job);
  // Blocks until every job posted so far has run.
  void wait_idle();
  std::size_t size() const { return threads_.size(); }

 private:
  ThreadPool() = default;
  void run();
  void stop_and_join();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zarn::rt
