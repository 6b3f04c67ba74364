#pragma once
// Runtimes: where asynchronous work runs, and the bridges to and from blocking code.
//
//   rt::RuntimeOptions o;
//   o.thread_name = "subscription-hub";                          // workers: one per core
//   auto rt = rt::Runtime::multi_thread(std::move(o)).value();   // error: ThreadSpawnFailed
//   int v = rt->block_on(compute());                  // from a plain thread: run to completion
//   auto h = rt::spawn(rt, task());                   // a JoinHandle (task.hpp)
//   auto j = rt::spawn_blocking([] { return read_file(); });  // on the blocking pool
//
//   // The one rule for blocking calls made by code that may itself run on a runtime:
//   std::expected<T, rt::RuntimeError> r = rt::run_blocking(connection_rt, request());
//     // no runtime on this thread    -> runs on connection_rt, this thread blocked
//     // multi-thread runtime worker  -> blocks in place on the current runtime
//     // current-thread runtime       -> CurrentThreadRuntimeNotSupported, request never started
//
// A multi-thread runtime is an io_context run by N named worker threads. A current-thread runtime
// has no threads: it runs while some thread is inside its block_on. Each spawned task runs on a
// strand of its own, so a task's code never runs on two threads at once; always spawn through
// zarn::rt (never raw co_spawn), so that abort, cancellation and the thread marker hold.
// Inside a task, `co_await asio::this_coro::executor` is the task's strand: give it to sockets
// and timers. A runtime is shared (std::shared_ptr); the last owner shuts it down.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/task.hpp"

namespace zarn::rt {

class Clock;

enum class RuntimeKind : std::uint8_t { None, MultiThread, CurrentThread };

enum class RuntimeError : std::uint8_t {
  CurrentThreadRuntimeNotSupported,
  ThreadSpawnFailed,
};
// Fixed display text of each error.
std::string_view to_string(RuntimeError e);

struct RuntimeOptions {
  std::size_t workers = 0;  // 0: one per processor core
  std::string thread_name = "zarn-worker";
  std::shared_ptr<Clock> clock;  // null: the system clock
  std::size_t max_blocking_threads = 512;
  // For a runtime whose one worker runs blocking code that waits on the runtime itself (a one-shot command): a
  // block_on from its own worker runs the runtime on that worker until op has ended, instead of lending the
  // runtime another thread and sleeping (each such hand-off costs two threads' wakes). Only for code that holds no
  // lock a handler of the runtime takes, and whose task has no other coroutine on its strand.
  bool drive_when_blocking = false;
};

// At most this many workers for every multi-thread runtime the process makes from now on (0: no limit). A process
// that does one short exchange and ends sets it first: each worker is a thread to start and to wake, and the
// libraries size their runtimes for long streaming sessions. A worker that blocks in place still lends its
// runtime another thread.
void limit_workers(std::size_t most);

namespace detail {
class RuntimeCore;
}

class Runtime {
 public:
  static std::expected<std::shared_ptr<Runtime>, RuntimeError> multi_thread(RuntimeOptions options = {});
  static std::shared_ptr<Runtime> current_thread(RuntimeOptions options = {});

  // The runtime the calling thread belongs to (a worker, a blocking-pool thread, or a thread inside
  // a current-thread runtime's block_on); null on any other thread.
  static std::shared_ptr<Runtime> current();

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeKind kind() const;
  Clock& clock() const;
  asio::io_context& context() const;
  // A new strand of this runtime.
  asio::any_io_executor make_strand() const;

  // Runs op to completion with the calling thread blocked, and gives its result (an exception of op
  // is rethrown). From a multi-thread worker it blocks in place. Calling it from a thread inside a
  // current-thread runtime is a programming error (the process aborts); run_blocking checks first.
  template <class T>
  T block_on(asio::awaitable<T> op);

  // Stops the runtime and waits at most `timeout` for its threads (blocking-pool jobs included).
  // False when some did not end in time: they are then left running (detached) so that the caller
  // can exit the process without waiting. A second call does nothing. Called on one of the
  // runtime's own threads it only starts the shutdown and gives false.
  bool shutdown(std::chrono::milliseconds timeout);

  // Internal: used by spawn and spawn_blocking.
  detail::RuntimeCore& core() const { return *core_; }

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core);
  std::shared_ptr<detail::RuntimeCore> core_;
};

using RuntimeHandle = std::shared_ptr<Runtime>;

// Which kind of runtime the calling thread is on.
RuntimeKind current_runtime_kind();

namespace detail {

// Runs f with the calling multi-thread worker released: another thread takes over its share of the
// runtime until f returns. Out of line so the thread bookkeeping is not in every caller.
void block_in_place_raw(std::move_only_function<void()> f);
// Post a blocking job to the runtime's pool.
void post_blocking(Runtime& rt, std::move_only_function<void()> job);
// Spawn helper: a new task strand on the runtime, or abort when there is no runtime.
Runtime& runtime_or_abort(const char* what);
// True when the calling thread is a worker of rt and rt drives when blocking (RuntimeOptions).
bool drives_when_blocking(const Runtime& rt);
// Runs rt's handlers on this worker until st has finished.
void drive_in_place(Runtime& rt, const TaskStateBase& st);
// Drives a current-thread runtime on this thread until st has finished.
void drive_until(Runtime& rt, const TaskStateBase& st);
// Starts a task's coroutine on a new strand of rt, its end reported to st. Every task's coroutine gives nothing
// (its result goes to st), so Asio's spawning machinery is compiled once, here, for them all.
void start_task(Runtime& rt, const std::shared_ptr<TaskStateBase>& st, asio::awaitable<void> task);

template <class T>
JoinHandle<T> spawn_on(Runtime& rt, asio::awaitable<T> op) {
  auto st = std::make_shared<TaskState<T>>();
  start_task(rt, st, run_task<T>(st, std::move(op)));
  return JoinHandle<T>(std::move(st));
}

template <class T>
T unwrap(JoinResult<T> r) {
  if (!r) {
    if (r.error().failure()) std::rethrow_exception(r.error().failure());
    throw std::system_error(asio::error::operation_aborted, "task aborted");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The tasks without a result are compiled once, in runtime.cpp.
extern template JoinHandle<void> spawn_on<void>(Runtime&, asio::awaitable<void>);
extern template void unwrap<void>(JoinResult<void>);

}  // namespace detail

// Spawns op as a task on rt (or on the calling thread's runtime; without one the process aborts).
template <class T>
JoinHandle<T> spawn(const RuntimeHandle& rt, asio::awaitable<T> op) {
  return detail::spawn_on(*rt, std::move(op));
}
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> op) {
  return detail::spawn_on(detail::runtime_or_abort("rt::spawn"), std::move(op));
}

// Runs f on the runtime's blocking pool; its result (or exception) comes back through the handle.
// Aborting it before it started keeps it from running; once running it runs to its end.
template <class F>
JoinHandle<std::invoke_result_t<F>> spawn_blocking(Runtime& rt, F f) {
  using T = std::invoke_result_t<F>;
  auto st = std::make_shared<detail::TaskState<T>>();
  // The guard reports the job aborted if the pool drops it unrun (its runtime shut down).
  detail::post_blocking(rt, [st, guard = detail::TaskCompletion(st), f = std::move(f)]() mutable {
    if (st->abort_requested()) return;
    try {
      if constexpr (std::is_void_v<T>) {
        f();
        st->finish_value();
      } else {
        st->finish_value(f());
      }
    } catch (...) {
      st->finish_exception(std::current_exception());
    }
  });
  return JoinHandle<T>(std::move(st));
}
template <class F>
JoinHandle<std::invoke_result_t<F>> spawn_blocking(const RuntimeHandle& rt, F f) {
  return spawn_blocking(*rt, std::move(f));
}
template <class F>
JoinHandle<std::invoke_result_t<F>> spawn_blocking(F f) {
  return spawn_blocking(detail::runtime_or_abort("rt::spawn_blocking"), std::move(f));
}

// Runs f on this thread where blocking is allowed. On a multi-thread worker the worker first lends
// the runtime another thread, so a runtime whose every worker blocks still makes progress. On a
// current-thread runtime f is not run: CurrentThreadRuntimeNotSupported.
template <class F>
auto block_in_place(F&& f) -> std::expected<std::invoke_result_t<F>, RuntimeError> {
  using R = std::invoke_result_t<F>;
  switch (current_runtime_kind()) {
    case RuntimeKind::CurrentThread:
      return std::unexpected(RuntimeError::CurrentThreadRuntimeNotSupported);
    case RuntimeKind::None:
      if constexpr (std::is_void_v<R>) {
        f();
        return {};
      } else {
        return f();
      }
    case RuntimeKind::MultiThread:
      break;
  }
  if constexpr (std::is_void_v<R>) {
    detail::block_in_place_raw([&] { f(); });
    return {};
  } else {
    std::optional<R> out;
    detail::block_in_place_raw([&] { out.emplace(f()); });
    return std::move(*out);
  }
}

template <class T>
T Runtime::block_on(asio::awaitable<T> op) {
  if (current_runtime_kind() == RuntimeKind::MultiThread && detail::drives_when_blocking(*this)) {
    auto h = detail::spawn_on(*this, std::move(op));
    detail::drive_in_place(*this, *h.on_join().st);
    return detail::unwrap<T>(h.join_blocking());
  }
  if (current_runtime_kind() == RuntimeKind::MultiThread) {
    std::optional<detail::JoinResult<T>> r;
    detail::block_in_place_raw([&] { r.emplace(detail::spawn_on(*this, std::move(op)).join_blocking()); });
    return detail::unwrap<T>(std::move(*r));
  }
  auto h = detail::spawn_on(*this, std::move(op));
  if (kind() == RuntimeKind::CurrentThread) detail::drive_until(*this, *h.on_join().st);
  return detail::unwrap<T>(h.join_blocking());
}
extern template void Runtime::block_on<void>(asio::awaitable<void>);

// The blocking bridge (see the top of this file). The request's own result comes back unchanged.
template <class T>
std::expected<T, RuntimeError> run_blocking(const RuntimeHandle& rt, asio::awaitable<T> request) {
  switch (current_runtime_kind()) {
    case RuntimeKind::CurrentThread:
      return std::unexpected(RuntimeError::CurrentThreadRuntimeNotSupported);  // request dropped unrun
    case RuntimeKind::MultiThread: {
      auto here = Runtime::current();
      if constexpr (std::is_void_v<T>) {
        here->block_on(std::move(request));
        return {};
      } else {
        return here->block_on(std::move(request));
      }
    }
    case RuntimeKind::None:
      break;
  }
  if constexpr (std::is_void_v<T>) {
    rt->block_on(std::move(request));
    return {};
  } else {
    return rt->block_on(std::move(request));
  }
}

// Linux keeps at most 15 bytes of a thread name. The one rule for every zarn thread: keep the start,
// never splitting a UTF-8 sequence ("subscription-hub" -> "subscription-hu").
std::string os_thread_name(std::string_view name);
// Names the calling thread with os_thread_name(name).
void set_current_thread_name(std::string_view name);
// The calling thread's name as the system holds it.
std::string current_thread_name();

}  // namespace zarn::rt
