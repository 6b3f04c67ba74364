#pragma once
// A mutex that a task may hold across co_await (std::mutex must never be).
//
//   rt::AsyncMutex m;
//   {
//     auto guard = co_await m.lock();     // waits without blocking the thread
//     co_await device_exchange();          // still held
//   }                                      // released here
//
// Waiting for it can be cancelled (the task is aborted, a time-out passes) without losing a
// release. No fairness is promised. Safe from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zarn/runtime/detail/wait.hpp"

namespace zarn::rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  AsyncMutex() : st_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  std::optional<Guard> try_lock();
  asio::awaitable<Guard> lock();

  struct LockBranch {
    using value_type = Guard;
    AsyncMutex* m;
    std::optional<Guard> poll() { return m->try_lock(); }
    void subscribe(const std::shared_ptr<detail::Waiter>& w);
    void unsubscribe(const detail::Waiter* w);
    void forward_wakeup();
  };
  LockBranch on_lock() { return LockBranch{this}; }

 private:
  struct State {
    std::mutex m;
    bool locked = false;
    detail::WaitQueue waiters;  // one woken per release
  };
  void unlock();
  std::shared_ptr<State> st_;
};

}  // namespace zarn::rt
