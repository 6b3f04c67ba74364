#pragma once
// Internal: the one way anything in zarn::rt waits.
//
// Every source (channel, token, task, clock) follows the same readiness protocol:
//   poll()         takes a result if one is ready, never blocks, and consumes nothing otherwise;
//   subscribe(w)   queues waiter w and wakes it at once if the source is already ready;
//   unsubscribe(w) removes it again.
// A waiting coroutine subscribes, suspends until woken, unsubscribes and polls again. It only ever
// consumes in poll(), after checking that it was not cancelled meanwhile, so a cancelled or raced
// wait never takes an item it cannot hand on.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <vector>

#include "zarn/runtime/asio.hpp"

namespace zarn::rt::detail {

// One suspension of one coroutine or one thread. Fired exactly once, by a source or by cancellation.
class Waiter {
 public:
  virtual ~Waiter() = default;

  // True when this call fired the waiter (later calls do nothing). The caller holds a reference to the waiter.
  // The waking is out of line (wait.cpp), as is the rest of the queues' non-template code below: nearly every unit
  // includes this header, and each would compile its own copy.
  bool wake(std::error_code ec = {}) { return fire(ec, false); }
  // The same for a waker that is a bare completion handler holding no lock: a coroutine whose executor can run
  // on this thread now resumes before this returns, instead of going round its runtime's queue (a hop that
  // costs a pass of the reactor). So does the first coroutine it wakes meanwhile, once it has suspended (see
  // resume_inline).
  bool wake_inline(std::error_code ec = {}) { return fire(ec, true); }

  // The executor of the waiting coroutine; empty for a blocked thread. Timers run on it.
  const asio::any_io_executor& executor() const { return ex_; }

  // For a waiter kept and armed again for each wait, so that waiting allocates nothing: only once its last
  // arming has fired (or before the first), when the source has let go of it and no late wake of that arming
  // can fire this one.
  void rearm() {
    std::lock_guard lock(m_);
    fired_ = false;
  }

 protected:
  explicit Waiter(asio::any_io_executor ex = {}) : ex_(std::move(ex)) {}
  virtual void on_wake(std::error_code ec) = 0;  // called once, under m_
  virtual void after_wake(bool inline_resume) { (void)inline_resume; }  // called once, after m_ is released

  std::mutex m_;
  bool fired_ = false;
  asio::any_io_executor ex_;

 private:
  bool fire(std::error_code ec, bool inline_resume);
};

class AsyncWaiter;

// A coroutine's resumption as a waiter holds it: run(ec, true) resumes it on this thread when its executor can
// run here, run(ec, false) posts it.
using Resumption = std::move_only_function<void(std::error_code, bool)>;
// Runs w's resumption inline, then the one deferred meanwhile on this thread, then the one that deferred, and so
// on (a bounded chain), each after the one before has suspended: a resumption never runs inside another, and
// none runs inside its waker, who may hold a lock. When one such run is under way, w is deferred to it instead.
void resume_inline(AsyncWaiter& w);
// The same run with f(arg) at its head, for a bare completion that holds no lock (a reader's, whose reading
// wakes the coroutine that takes what it read): f itself runs at once, also when a run is under way.
void run_inline(void (*f)(void*), void* arg);
// Defers w's resumption to this thread's run of resume_inline; false when there is none, or when it has one
// deferred already (the caller posts it then, so that another worker may take it). What is deferred is the
// waiter, not its resumption: until it runs, the waiter's runtime can still drop it (see WaiterRegistry).
bool defer_resumption(AsyncWaiter& w);
// For a thread about to block inside such a run: what it deferred is posted, and it defers nothing until this
// goes, so that no resumption waits for the blocked thread.
class InlineRunPause {
 public:
  InlineRunPause();
  ~InlineRunPause();
  InlineRunPause(const InlineRunPause&) = delete;
  InlineRunPause& operator=(const InlineRunPause&) = delete;

 private:
  bool was_open_;
};

// Per runtime: the waiters armed on it. When the runtime goes, their handlers (and with them the
// suspended coroutines) are destroyed unrun, as Asio does with its own pending operations;
// otherwise a task waiting on a channel that outlives its runtime would never end.
class WaiterRegistry;
// The registry of the calling thread's runtime (a coroutine runs only on its runtime's threads).
WaiterRegistry* current_waiter_registry();
void registry_add(WaiterRegistry* r, AsyncWaiter* w);
void registry_remove(WaiterRegistry* r, AsyncWaiter* w);
// Unlists w as its resumption is taken, and counts the resumption as running until registry_end_resume: the
// runtime waits for it before its io_context goes.
void registry_begin_resume(WaiterRegistry* r, AsyncWaiter* w);
void registry_end_resume(WaiterRegistry* r);

// A waiter for a coroutine: wait() completes (through a post to the coroutine's executor) when
// the waiter fires, with operation_aborted when the coroutine's cancellation slot was emitted.
class AsyncWaiter final : public Waiter, public std::enable_shared_from_this<AsyncWaiter> {
 public:
  explicit AsyncWaiter(asio::any_io_executor ex) : Waiter(std::move(ex)) {}
  ~AsyncWaiter() override {
    if (registry_) registry_remove(registry_, this);
  }

  asio::awaitable<void> wait();
  // As wait(), but a cancelled wait ends with operation_aborted as its value instead of throwing it.
  asio::awaitable<std::tuple<std::error_code>> wait_for_code();

  // Links of the registry's list, guarded by its mutex.
  AsyncWaiter* reg_prev = nullptr;
  AsyncWaiter* reg_next = nullptr;

  // What the registry takes from a waiter when the io_context goes, to destroy while the io_context still exists.
  struct Dropped {
    Resumption armed, woken;  // destroyed, never run
    // The waiter may outlive its runtime (a source or a deferred run may still hold it), and a strand's
    // executor must not outlive its io_context.
    asio::any_io_executor ex;
  };
  // The coroutine is suspended then (its waiter is armed, or woken and not yet resumed): no one reads ex_.
  Dropped drop_handler() {
    std::lock_guard lock(m_);
    fired_ = true;
    registry_ = nullptr;
    return {std::exchange(resume_, nullptr), std::exchange(woken_, nullptr), std::exchange(ex_, {})};
  }

  // Runs the resumption a wake left, unless the runtime dropped it meanwhile.
  void run_woken(bool inline_resume);

 private:
  // Weak: a coroutine destroyed unresumed leaves this in its task's signal, which may outlive the
  // runtime; it must not keep the waiter (and its executor) alive.
  struct CancelHandler {
    std::weak_ptr<AsyncWaiter> self;
    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto w = self.lock()) w->wake(asio::error::operation_aborted);
    }
  };

  // The woken waiter stays listed in its runtime's registry until run_woken takes the resumption: a runtime
  // that goes before then (a resumption run before this one may drop it) drops this one too, rather than
  // leaving it to post to an io_context that is gone.
  void on_wake(std::error_code ec) override {
    ec_ = ec;
    if (!resume_) return;
    woken_ = std::exchange(resume_, nullptr);
    wake_pending_ = true;
  }
  // Outside m_: a coroutine resumed inline may fire or drop other waiters meanwhile. The first wake inside an inline
  // run waits for that run rather than going round the runtime's queue.
  void after_wake(bool inline_resume) override {
    if (!std::exchange(wake_pending_, false)) return;
    if (inline_resume) {
      resume_inline(*this);
    } else if (!defer_resumption(*this)) {
      run_woken(false);
    }
  }

  // Called with the coroutine's completion handler; completes at once if already fired.
  template <class Handler>
  void arm(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto* registry = current_waiter_registry();
    // The completion runs on the coroutine's executor, serialised with any emit on its slot; the
    // awaitable's handler clears the slot (and with it our CancelHandler) when it resumes.
    static_assert(std::is_nothrow_move_constructible_v<Resume<Handler>> && sizeof(Resume<Handler>) <= sizeof(void*),
                  "the coroutine's handler no longer fits in a Resumption's own storage");
    Resumption resume = Resume<Handler>{std::move(handler)};
    std::lock_guard lock(m_);
    if (fired_) {
      resume(ec_, false);
      return;
    }
    if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{weak_from_this()});
    registry_ = registry;
    if (registry_) registry_add(registry_, this);
    resume_ = std::move(resume);
  }

  // The coroutine's completion handler, resumed on its own executor. It keeps no work of its own on the
  // executor: a runtime keeps its context's work until it stops it, and drops the handlers still armed then
  // (see WaiterRegistry). Counting each wait as work cost two executor copies and two atomic updates.
  // The coroutine's handler is a single pointer, so the Resumption holds it in place: a wait allocates no
  // state of its own and copies the executor only when it resumes.
  template <class Handler>
  struct Resume {
    Handler handler;
    void operator()(std::error_code ec, bool inline_resume) {
      auto ex = asio::get_associated_executor(handler);
      if (inline_resume) {
        asio::dispatch(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
      } else {
        asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
      }
    }
  };

  Resumption resume_;
  Resumption woken_;           // taken by on_wake, run by run_woken
  bool wake_pending_ = false;  // set by on_wake for the after_wake of the same fire
  std::error_code ec_;
  WaiterRegistry* registry_ = nullptr;
};

// A waiter for a plain thread. It sleeps on a word of its own rather than on a condition variable: its waker
// only stores the word and, when the thread sleeps, wakes it, and neither takes the other's mutex on the way, so
// a wake never finds that mutex held and sleeps on it, which on a virtual machine costs more than the wake.
class BlockingWaiter final : public Waiter {
 public:
  void wait() { (void)sleep(nullptr); }
  // False when the time ran out first (the waiter is then fired, so later wakes pass it by).
  bool wait_until(std::chrono::steady_clock::time_point tp) {
    if (sleep(&tp)) return true;
    std::lock_guard lock(m_);
    if (fired_) return true;  // fired just as the time ran out
    fired_ = true;
    return false;
  }
  // As Waiter::rearm, for a thread that keeps one waiter for all its waits.
  void rearm() {
    word_.store(kArmed, std::memory_order_relaxed);
    Waiter::rearm();
  }

 private:
  static constexpr std::uint32_t kArmed = 0, kWoken = 1, kSleeping = 2;
  // Until woken, or until tp (when given) has passed; false for the latter.
  bool sleep(const std::chrono::steady_clock::time_point* tp);
  void on_wake(std::error_code) override {}
  void after_wake(bool) override;
  std::atomic<std::uint32_t> word_{kArmed};
};

// The waiters of one condition of a source. Guarded by the source's own mutex.
class WaitQueue {
 public:
  void add(std::shared_ptr<Waiter> w) { waiters_.push_back(std::move(w)); }
  void remove(const Waiter* w);
  // Wakes the first waiter that was not fired elsewhere; false when there was none.
  bool wake_one();
  void wake_all();
  bool empty() const { return waiters_.empty(); }

 private:
  friend class DeferredWakes;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Waiters taken from a queue under their source's lock and woken when this goes, after the lock is released:
// a woken thread's first step is to poll the source, which would otherwise block on the lock its waker still
// holds. Declare it before the lock guard. A waiter that leaves the queue meanwhile is fired already or will
// be again polled, so the late wake is harmless.
class DeferredWakes {
 public:
  DeferredWakes() = default;
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;
  ~DeferredWakes();
  // The queue keeps its storage, and the waiters beyond the first few go to storage the thread keeps: a source
  // woken for every value allocates nothing to wake its waiters, however many.
  void take_all(WaitQueue& q);

 private:
  std::array<std::shared_ptr<Waiter>, 4> held_;
  std::size_t n_ = 0;
  bool more_taken_ = false;
  std::vector<std::shared_ptr<Waiter>> more_;
};

// What select and every await of a source work with.
template <class B>
concept Branch = requires(B b, const std::shared_ptr<Waiter>& w) {
  typename B::value_type;
  { b.poll() } -> std::same_as<std::optional<typename B::value_type>>;
  b.subscribe(w);
  b.unsubscribe(w.get());
};

// A branch seen through function pointers, so that the waiting loop is compiled once (wait.cpp)
// rather than once per channel type and select.
struct ErasedBranch {
  void* self;
  void* out;                                     // where poll puts the value
  bool (*poll)(ErasedBranch&);                   // true when it took a value
  void (*subscribe)(ErasedBranch&, const std::shared_ptr<Waiter>&);
  void (*unsubscribe)(ErasedBranch&, const Waiter*);
  // A source whose queue wakes one waiter per event passes the event on when the woken waiter
  // leaves without consuming (cancelled, or another branch won). Null for the others.
  void (*forward)(ErasedBranch&);
};

// Stores the value into an std::optional<R> as alternative I of R (R is the value itself when it
// is not a variant of the select).
template <class R, std::size_t I, Branch B>
ErasedBranch erase(B& b, std::optional<R>& out) {
  ErasedBranch e{&b, &out, nullptr, nullptr, nullptr, nullptr};
  e.poll = [](ErasedBranch& e) {
    auto v = static_cast<B*>(e.self)->poll();
    if (!v) return false;
    auto& o = *static_cast<std::optional<R>*>(e.out);
    if constexpr (std::is_same_v<R, typename B::value_type>) {
      o.emplace(std::move(*v));
    } else {
      o.emplace(std::in_place_index<I>, std::move(*v));
    }
    return true;
  };
  e.subscribe = [](ErasedBranch& e, const std::shared_ptr<Waiter>& w) { static_cast<B*>(e.self)->subscribe(w); };
  e.unsubscribe = [](ErasedBranch& e, const Waiter* w) { static_cast<B*>(e.self)->unsubscribe(w); };
  if constexpr (requires { b.forward_wakeup(); }) {
    e.forward = [](ErasedBranch& e) { static_cast<B*>(e.self)->forward_wakeup(); };
  }
  return e;
}

// What wait_erased gives when the calling coroutine was cancelled: its caller throws operation_aborted
// (throw_operation_aborted), so that the cancellation is thrown once, in that caller, and not thrown inside the
// wait and rethrown at each of the two levels.
inline constexpr std::size_t kWaitCancelled = static_cast<std::size_t>(-1);
[[noreturn]] void throw_operation_aborted();

// Waits until one branch gives a value (polling them in the given order, or in a random order
// drawn afresh each time) and returns its index, or kWaitCancelled when the calling coroutine is cancelled;
// nothing is consumed then. Called right after try_poll_erased gave nothing: the branches are not polled again
// before the first wait, unless it yielded first.
asio::awaitable<std::size_t> wait_erased(ErasedBranch* branches, std::size_t n, bool random_order);
// The fast path before it: one poll of the branches, unless the thread's run of immediate
// completions is long enough that it should yield first (then wait_erased does that, and polls).
std::optional<std::size_t> try_poll_erased(ErasedBranch* branches, std::size_t n, bool random_order);

// Throws operation_aborted when the calling coroutine has been cancelled.
asio::awaitable<void> throw_if_cancelled();

// Waits for one branch and gives its value.
template <Branch B>
asio::awaitable<typename B::value_type> await_one(B b) {
  std::optional<typename B::value_type> out;
  ErasedBranch e = erase<typename B::value_type, 0>(b, out);
  if (!try_poll_erased(&e, 1, false) && co_await wait_erased(&e, 1, false) == kWaitCancelled) {
    throw_operation_aborted();
  }
  co_return std::move(*out);
}

// The blocking waits below, through the erased branch: the loop is compiled once (wait.cpp).
void block_on_erased(ErasedBranch& b);
// False when the time ran out before the branch gave a value.
bool block_on_erased_until(ErasedBranch& b, std::chrono::steady_clock::time_point tp);

// Blocks the calling (plain) thread until the branch gives a value.
template <Branch B>
typename B::value_type block_on_branch(B b) {
  std::optional<typename B::value_type> out;
  ErasedBranch e = erase<typename B::value_type, 0>(b, out);
  block_on_erased(e);
  return std::move(*out);
}

// The same with a time limit; nullopt when it ran out.
template <Branch B>
std::optional<typename B::value_type> block_on_branch_until(B b, std::chrono::steady_clock::time_point tp) {
  std::optional<typename B::value_type> out;
  ErasedBranch e = erase<typename B::value_type, 0>(b, out);
  block_on_erased_until(e, tp);
  return out;
}

}  // namespace zarn::rt::detail
