#pragma once
// The state behind a Runtime: its io_context, its threads and its blocking pool.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/time.hpp"
#include "waiter_registry.hpp"

namespace zarn::rt::detail {

// What the calling thread is part of.
struct ThreadContext {
  RuntimeCore* core = nullptr;
  RuntimeKind kind = RuntimeKind::None;  // None on blocking-pool threads: blocking is allowed there
  int driving = 0;                       // drive_in_place calls under way on this worker
  bool retire_owed = false;              // a retire handler came during one: posted again as the last ends
};
ThreadContext& this_thread_context();

// Sets the thread context for a scope and restores the previous one.
class ThreadContextScope {
 public:
  ThreadContextScope(RuntimeCore* core, RuntimeKind kind) : saved_(this_thread_context()) {
    this_thread_context() = ThreadContext{core, kind};
  }
  ~ThreadContextScope() { this_thread_context() = saved_; }
  ThreadContextScope(const ThreadContextScope&) = delete;
  ThreadContextScope& operator=(const ThreadContextScope&) = delete;

 private:
  ThreadContext saved_;
};

// Threads for blocking jobs: grown on demand up to a maximum, idle ones leave after a while.
class BlockingPool {
 public:
  BlockingPool(RuntimeCore& core, std::string name, std::size_t max_threads);
  void post(std::move_only_function<void()> job);
  // Stops taking jobs (queued ones are dropped unrun) and waits for running ones until deadline.
  bool stop(std::chrono::steady_clock::time_point deadline);
  void detach_all();

 private:
  void worker(std::size_t id);
  void reap_locked();

  RuntimeCore& core_;
  std::string name_;
  std::size_t max_threads_;
  std::mutex m_;
  std::condition_variable cv_;       // jobs and stop
  std::condition_variable exit_cv_;  // a thread ended
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::pair<std::size_t, std::thread>> threads_;
  std::vector<std::size_t> finished_;
  std::size_t next_id_ = 0;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class RuntimeCore {
 public:
  RuntimeCore(RuntimeKind kind, RuntimeOptions options);
  ~RuntimeCore();

  RuntimeKind kind() const { return kind_; }
  asio::io_context& ctx() { return ctx_; }
  Clock& clock() { return *clock_; }
  const std::string& thread_name() const { return options_.thread_name; }
  std::shared_ptr<Runtime> runtime() const { return self_.lock(); }
  void set_runtime(const std::shared_ptr<Runtime>& rt) { self_ = rt; }
  BlockingPool& pool() { return pool_; }
  WaiterRegistry& waiters() { return waiters_; }

  // Starts the worker threads of a multi-thread runtime.
  bool start();
  void block_in_place(std::move_only_function<void()>& f);
  void drive_until(const TaskStateBase& st);
  bool drives_when_blocking() const { return options_.drive_when_blocking && owns_this_thread(); }
  void drive_in_place(const TaskStateBase& st);
  bool shutdown(std::chrono::steady_clock::time_point deadline);
  // True when the calling thread is one this runtime owns.
  bool owns_this_thread() const { return this_thread_context().core == this; }

 private:
  void runner();
  bool add_serving_thread_locked();
  void retire_one();

  // An io_context whose services (and with them the handlers still queued) can be shut down before it goes.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };

  RuntimeKind kind_;
  RuntimeOptions options_;
  std::shared_ptr<Clock> clock_;
  Context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::weak_ptr<Runtime> self_;

  std::mutex m_;
  std::condition_variable park_cv_;
  std::condition_variable exit_cv_;
  std::vector<std::thread> threads_;
  std::size_t target_ = 0;   // threads that should serve the io_context
  std::size_t serving_ = 0;  // threads serving it now (not parked, not blocked in place)
  std::size_t idle_ = 0;     // parked threads
  std::size_t lent_ = 0;     // parked threads asked to serve again
  std::size_t live_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;

  BlockingPool pool_;
  WaiterRegistry waiters_;
};

}  // namespace zarn::rt::detail
