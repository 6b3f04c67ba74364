#pragma once
// Join handles of spawned tasks (spawning itself is in runtime.hpp).
//
//   rt::JoinHandle<int> h = rt::spawn(work());      // runs on the current runtime
//   h.abort();                                        // stops it at its next suspension point
//   std::expected<int, rt::JoinError> r = co_await h.join();
//   if (!r && r.error().is_aborted()) ...             // aborted (or its runtime shut down)
//   if (!r && r.error().is_failed()) ...              // it threw: r.error().message()
//
// Dropping a handle detaches the task: it runs on. join() may be awaited once; `on_join()` is the
// same wait as a select branch, `join_blocking()` the form for a plain thread. The handle may be
// used from any thread.

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "zarn/runtime/detail/wait.hpp"

namespace zarn::rt {

// Why a task ended without its result.
class JoinError {
 public:
  enum class Kind : std::uint8_t { Aborted, Failed };

  static JoinError aborted() { return JoinError(Kind::Aborted, {}, nullptr); }
  static JoinError failed(std::exception_ptr e);

  Kind kind() const { return kind_; }
  bool is_aborted() const { return kind_ == Kind::Aborted; }
  bool is_failed() const { return kind_ == Kind::Failed; }
  // What the failure said (empty when aborted).
  const std::string& message() const { return message_; }
  // The exception a failed task ended with.
  std::exception_ptr failure() const { return failure_; }
  // "task was aborted" or "task failed: <message>".
  std::string to_string() const;

 private:
  JoinError(Kind k, std::string m, std::exception_ptr e) : kind_(k), message_(std::move(m)), failure_(std::move(e)) {}
  Kind kind_;
  std::string message_;
  std::exception_ptr failure_;
};

namespace detail {

// Shared by a task and its handles. Every field below m_ is guarded by it.
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  virtual ~TaskStateBase() = default;

  // Asks the task to stop: it is cancelled at its next suspension point (a blocking job that has
  // not started yet never starts). Nothing happens once it has finished.
  void abort();
  bool finished() const;
  bool abort_requested() const;

  // The task's strand: its abort is emitted there, serialised with the task itself.
  void bind(asio::any_io_executor strand) { strand_ = std::move(strand); }
  asio::cancellation_slot slot() { return signal_.slot(); }

  // Ends the task with an exception (or with nothing at all when the runtime dropped it).
  void finish_exception(std::exception_ptr e);
  void finish_dropped();

  // Branch protocol for joiners.
  void subscribe(const std::shared_ptr<Waiter>& w);
  void unsubscribe(const Waiter* w);

 protected:
  // Marks the task finished (result or error already stored); wakes every joiner.
  void finish_locked();
  virtual void set_error_locked(JoinError e) = 0;

  mutable std::mutex m_;
  bool done_ = false;
  bool abort_requested_ = false;
  WaitQueue joiners_;

 private:
  asio::cancellation_signal signal_;
  asio::any_io_executor strand_;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

template <class T>
class TaskState final : public TaskStateBase {
 public:
  ~TaskState() override;

  template <class... A>
  void finish_value(A&&... v) {
    std::lock_guard lock(m_);
    if (done_) return;
    result_.emplace(std::in_place, std::forward<A>(v)...);
    finish_locked();
  }
  // Takes the result once the task has finished.
  std::optional<JoinResult<T>> take() {
    std::lock_guard lock(m_);
    if (!done_ || !result_) return std::nullopt;
    return std::exchange(result_, std::nullopt);
  }

 private:
  void set_error_locked(JoinError e) override;
  std::optional<JoinResult<T>> result_;
};

// Out of the class, so that the tasks without a result (most of them) compile these once, in task.cpp.
template <class T>
TaskState<T>::~TaskState() = default;
template <class T>
void TaskState<T>::set_error_locked(JoinError e) {
  result_.emplace(std::unexpected(std::move(e)));
}
extern template class TaskState<void>;

// The co_spawn completion of a task; a completion that is destroyed unrun means the runtime
// dropped the task, which its joiners then see as aborted.
struct TaskCompletion {
  std::shared_ptr<TaskStateBase> st;
  explicit TaskCompletion(std::shared_ptr<TaskStateBase> s) : st(std::move(s)) {}
  TaskCompletion(TaskCompletion&&) = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  void operator()(std::exception_ptr e) {
    auto s = std::move(st);
    if (e) s->finish_exception(std::move(e));
  }
  ~TaskCompletion() {
    if (st) st->finish_dropped();
  }
};

// The task's end, an exception included, is recorded here: left to co_spawn's frame above, an aborted task's
// operation_aborted was thrown there once more.
template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      st->finish_value();
    } else {
      T v = co_await std::move(op);
      st->finish_value(std::move(v));
    }
  } catch (...) {
    st->finish_exception(std::current_exception());
  }
}
extern template asio::awaitable<void> run_task<void>(std::shared_ptr<TaskState<void>>, asio::awaitable<void>);

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  using value_type = std::expected<T, JoinError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  void abort() const {
    if (st_) st_->abort();
  }
  bool is_finished() const { return st_ && st_->finished(); }
  bool valid() const { return st_ != nullptr; }

  // The select branch of the task's end; its value is the task's result.
  struct JoinBranch {
    using value_type = std::expected<T, JoinError>;
    std::shared_ptr<detail::TaskState<T>> st;
    std::optional<value_type> poll() { return st->take(); }
    void subscribe(const std::shared_ptr<detail::Waiter>& w) { st->subscribe(w); }
    void unsubscribe(const detail::Waiter* w) { st->unsubscribe(w); }
  };
  JoinBranch on_join() const { return JoinBranch{st_}; }

  asio::awaitable<value_type> join() const { return detail::await_one(on_join()); }

  // For plain threads only (a runtime worker would stall: use rt::block_in_place around it).
  value_type join_blocking() const { return detail::block_on_branch(on_join()); }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

}  // namespace zarn::rt
