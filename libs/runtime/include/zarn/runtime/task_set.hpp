#pragma once
// Tasks owned by one owner: when the owner goes, its tasks go (aborted) too.
//
//   class Session { rt::TaskSet tasks_; ... };
//   tasks_.spawn(rt, heartbeat());      // gives the JoinHandle as well
//   tasks_.abort_all();                 // also done by ~TaskSet
//
// Safe from any thread.

#include <memory>
#include <mutex>
#include <vector>

#include "zarn/runtime/runtime.hpp"

namespace zarn::rt {

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  template <class T>
  JoinHandle<T> spawn(const RuntimeHandle& rt, asio::awaitable<T> op) {
    return adopt(rt::spawn(rt, std::move(op)));
  }
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> op) {
    return adopt(rt::spawn(std::move(op)));
  }

  void abort_all() {
    std::vector<std::shared_ptr<detail::TaskStateBase>> tasks;
    {
      std::lock_guard lock(m_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t->abort();
  }
  // Tasks not yet finished.
  std::size_t size() const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (auto& t : tasks_) n += t->finished() ? 0 : 1;
    return n;
  }

 private:
  template <class T>
  JoinHandle<T> adopt(JoinHandle<T> h) {
    std::lock_guard lock(m_);
    std::erase_if(tasks_, [](const auto& t) { return t->finished(); });
    tasks_.push_back(h.on_join().st);
    return h;
  }

  mutable std::mutex m_;
  std::vector<std::shared_ptr<detail::TaskStateBase>> tasks_;
};

}  // namespace zarn::rt
