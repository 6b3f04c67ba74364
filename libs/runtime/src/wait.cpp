#include "zarn/runtime/detail/wait.hpp"

#include "waiter_registry.hpp"
#include "zarn/runtime/random.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

namespace zarn::rt::detail {

// The caller keeps the waiter alive. Nothing with a destructor may be a temporary of the co_await
// expression: g++ 12 destroys such temporaries twice. Not a coroutine itself: the initiation's awaitable is the
// one frame a wait makes. Out of line, as wait_for_code is: the precompiled header puts this header in every unit,
// and inline, its initiation's templates were instantiated in each, a good part of what a unit of nothing costs.
asio::awaitable<void> AsyncWaiter::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [this](auto handler) { arm(std::move(handler)); }, asio::use_awaitable);
}

asio::awaitable<std::tuple<std::error_code>> AsyncWaiter::wait_for_code() {
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(std::error_code)>([this](auto handler) { arm(std::move(handler)); },
                                                                      token);
}

namespace {

// The futex's deadline is absolute on the monotonic clock, which steady_clock reads.
timespec monotonic(std::chrono::steady_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return timespec{.tv_sec = static_cast<std::time_t>(ns / 1'000'000'000),
                  .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
}

#if defined(__SANITIZE_THREAD__)
#define ZARN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZARN_THREAD_SANITIZER 1
#endif
#endif

#ifdef ZARN_THREAD_SANITIZER
// ThreadSanitizer holds back a signal's handler until the thread that took the signal enters a call it intercepts,
// and a futex wait is none: a Ctrl+C taken by a thread asleep here (the main thread in block_on, as a rule) would
// wait for that thread's wake. Under it a wait lasts a slice at most, and a zero nanosleep (intercepted) after each
// runs the handler of what arrived meanwhile.
constexpr std::chrono::milliseconds kSignalSlice{50};
#endif

}  // namespace

bool BlockingWaiter::sleep(const std::chrono::steady_clock::time_point* tp) {
  std::uint32_t s = kArmed;
  if (word_.compare_exchange_strong(s, kSleeping, std::memory_order_acquire)) s = kSleeping;
#ifndef ZARN_THREAD_SANITIZER
  const timespec until = tp ? monotonic(*tp) : timespec{};
#endif
  while (s == kSleeping) {
#ifdef ZARN_THREAD_SANITIZER
    const auto slice_end = std::chrono::steady_clock::now() + kSignalSlice;
    const bool last = tp != nullptr && *tp <= slice_end;
    const timespec slice = monotonic(last ? *tp : slice_end);
    const timespec* limit = &slice;
#else
    const bool last = tp != nullptr;
    const timespec* limit = tp ? &until : nullptr;
#endif
    const long r =
        ::syscall(SYS_futex, &word_, FUTEX_WAIT_BITSET_PRIVATE, kSleeping, limit, nullptr, FUTEX_BITSET_MATCH_ANY);
    const int e = errno;
#ifdef ZARN_THREAD_SANITIZER
    const timespec zero{};
    ::nanosleep(&zero, nullptr);
#endif
    s = word_.load(std::memory_order_acquire);
    if (r == -1 && e == ETIMEDOUT && s == kSleeping && last) return false;
  }
  return true;
}

void BlockingWaiter::after_wake(bool) {
  if (word_.exchange(kWoken, std::memory_order_release) == kSleeping) {
    ::syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

bool Waiter::fire(std::error_code ec, bool inline_resume) {
  {
    std::lock_guard lock(m_);
    if (fired_) return false;
    fired_ = true;
    on_wake(ec);
  }
  after_wake(inline_resume);
  return true;
}

void WaitQueue::remove(const Waiter* w) {
  std::erase_if(waiters_, [w](const auto& p) { return p.get() == w; });
}

bool WaitQueue::wake_one() {
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
    if (w->wake()) return true;
  }
  return false;
}

void WaitQueue::wake_all() {
  auto all = std::move(waiters_);
  waiters_.clear();
  for (auto& w : all) w->wake();
}

namespace {
// The storage a thread keeps for the waiters of its wakes of many (see DeferredWakes).
std::vector<std::shared_ptr<Waiter>>& spare_wakes() {
  thread_local std::vector<std::shared_ptr<Waiter>> v;
  return v;
}
}  // namespace

DeferredWakes::~DeferredWakes() {
  for (std::size_t i = 0; i < n_; ++i) held_[i]->wake();
  if (!more_taken_) return;
  for (auto& w : more_) w->wake();
  more_.clear();
  // Handed back for the thread's next wake of many; a nested one that had to make its own keeps the larger.
  if (more_.capacity() >= spare_wakes().capacity()) spare_wakes() = std::move(more_);
}

void DeferredWakes::take_all(WaitQueue& q) {
  for (auto& w : q.waiters_) {
    if (n_ < held_.size()) {
      held_[n_++] = std::move(w);
      continue;
    }
    if (!more_taken_) {
      more_ = std::move(spare_wakes());
      spare_wakes().clear();
      more_taken_ = true;
    }
    more_.push_back(std::move(w));
  }
  q.waiters_.clear();
}

void block_on_erased(ErasedBranch& b) {
  for (;;) {
    if (b.poll(b)) return;
    auto w = std::make_shared<BlockingWaiter>();
    b.subscribe(b, w);
    w->wait();
    b.unsubscribe(b, w.get());
  }
}

bool block_on_erased_until(ErasedBranch& b, std::chrono::steady_clock::time_point tp) {
  for (;;) {
    if (b.poll(b)) return true;
    auto w = std::make_shared<BlockingWaiter>();
    b.subscribe(b, w);
    bool woken = w->wait_until(tp);
    b.unsubscribe(b, w.get());
    if (!woken) return b.poll(b);
  }
}

void registry_add(WaiterRegistry* r, AsyncWaiter* w) { r->add(w); }
void registry_remove(WaiterRegistry* r, AsyncWaiter* w) { r->remove(w); }
void registry_begin_resume(WaiterRegistry* r, AsyncWaiter* w) { r->begin_resume(w); }
void registry_end_resume(WaiterRegistry* r) { r->end_resume(); }

namespace {
// The resumptions this thread is running, innermost first: a runtime torn down inside one of its own waits for
// the others only.
struct RunningResumption {
  WaiterRegistry* registry;
  RunningResumption* outer;
};
thread_local RunningResumption* running_resumptions = nullptr;
}  // namespace

void AsyncWaiter::run_woken(bool inline_resume) {
  Resumption r;
  std::error_code ec;
  WaiterRegistry* registry = nullptr;
  {
    std::lock_guard lock(m_);
    if (!woken_) return;  // dropped by its runtime meanwhile
    r = std::exchange(woken_, nullptr);
    ec = ec_;
    registry = std::exchange(registry_, nullptr);
    if (registry) registry_begin_resume(registry, this);
  }
  // Also when the resumption throws.
  struct Running {
    RunningResumption frame;
    explicit Running(WaiterRegistry* r) : frame{r, running_resumptions} { running_resumptions = &frame; }
    ~Running() {
      running_resumptions = frame.outer;
      if (frame.registry) registry_end_resume(frame.registry);
    }
  } running(registry);
  r(ec, inline_resume);
}

void WaiterRegistry::add(AsyncWaiter* w) {
  std::lock_guard lock(m_);
  w->reg_prev = nullptr;
  w->reg_next = head_;
  if (head_) head_->reg_prev = w;
  head_ = w;
}

void WaiterRegistry::remove(AsyncWaiter* w) {
  std::lock_guard lock(m_);
  unlink_locked(w);
}

void WaiterRegistry::unlink_locked(AsyncWaiter* w) {
  if (w->reg_prev) {
    w->reg_prev->reg_next = w->reg_next;
  } else if (head_ == w) {
    head_ = w->reg_next;
  } else {
    return;  // not listed
  }
  if (w->reg_next) w->reg_next->reg_prev = w->reg_prev;
  w->reg_prev = w->reg_next = nullptr;
}

void WaiterRegistry::begin_resume(AsyncWaiter* w) {
  std::lock_guard lock(m_);
  unlink_locked(w);
  ++resuming_;
}

void WaiterRegistry::end_resume() {
  std::lock_guard lock(m_);
  --resuming_;
  // Notified under the lock: once drop_all sees none left, nothing here touches the registry again.
  if (dropping_) resumed_.notify_all();
}

void WaiterRegistry::drop_all() {
  std::vector<std::shared_ptr<AsyncWaiter>> live;
  {
    std::lock_guard lock(m_);
    for (auto* w = head_; w; w = w->reg_next) {
      if (auto sp = w->weak_from_this().lock()) live.push_back(std::move(sp));
    }
  }
  for (auto& w : live) {
    auto dropped = w->drop_handler();  // destroyed here, outside every lock
    remove(w.get());
  }
  // A resumption taken before the drop may be posting to the io_context on another thread: it must finish
  // before the io_context goes. The ones this very thread is inside cannot, and are not waited for.
  std::size_t own = 0;
  for (auto* f = running_resumptions; f; f = f->outer) own += f->registry == this ? 1 : 0;
  std::unique_lock lock(m_);
  dropping_ = true;
  resumed_.wait(lock, [&] { return resuming_ <= own; });
  dropping_ = false;
}

namespace {

// The resumption deferred on this thread while resume_inline runs one; open while it does. One at most: a
// further wake goes round the runtime's queue, where another worker may take it while this one is busy.
struct InlineRun {
  bool open = false;
  std::shared_ptr<AsyncWaiter> next;
};
thread_local InlineRun inline_run;

// Resumptions run inline one after the other before the next goes round the runtime's queue, where the thread's
// other handlers and the reactor get their turn.
constexpr std::size_t kInlineRunLimit = 64;

void post_deferred(InlineRun& run) {
  if (auto next = std::exchange(run.next, nullptr)) next->run_woken(false);
}

}  // namespace

bool defer_resumption(AsyncWaiter& w) {
  if (!inline_run.open || inline_run.next) return false;
  inline_run.next = w.shared_from_this();
  return true;
}

InlineRunPause::InlineRunPause() : was_open_(inline_run.open) {
  if (!was_open_) return;
  inline_run.open = false;
  post_deferred(inline_run);
}

InlineRunPause::~InlineRunPause() { inline_run.open = was_open_; }

void resume_inline(AsyncWaiter& w) {
  InlineRun& run = inline_run;
  if (run.open) {
    if (!defer_resumption(w)) w.run_woken(false);
    return;
  }
  run_inline([](void* w) { static_cast<AsyncWaiter*>(w)->run_woken(true); }, &w);
}

void run_inline(void (*f)(void*), void* arg) {
  InlineRun& run = inline_run;
  if (run.open) {
    f(arg);
    return;
  }
  run.open = true;
  // Also when a resumption throws: the one deferred is posted, not lost.
  struct Close {
    InlineRun& run;
    ~Close() {
      run.open = false;
      post_deferred(run);
    }
  } close{run};
  f(arg);
  for (std::size_t n = 0; n < kInlineRunLimit; ++n) {
    auto next = std::exchange(run.next, nullptr);  // taken first: the one it runs may defer the next
    if (!next) break;
    next->run_woken(true);
  }
}

namespace {

// Operations that complete at once this many times in a row yield to the thread's other handlers.
constexpr int kBudget = 128;

// The budget of the thread that runs the caller now. A coroutine looks it up again after each resumption through
// this call: a compiler may keep a thread_local's address across a co_await, and the coroutine then wrote to the
// budget of the thread it had suspended on while that thread ran on. The empty asm keeps the call from being
// merged with the one before the suspension.
[[gnu::noinline]] int& thread_budget() {
  asm volatile("");
  thread_local int budget = kBudget;
  return budget;
}

// The waiter's place in the queues of the branches, for as long as this lives (declared after the waiter).
class Subscription {
 public:
  Subscription(const std::shared_ptr<Waiter>& w, ErasedBranch* b, std::size_t n) : w_(w.get()), b_(b), n_(n) {
    for (std::size_t i = 0; i < n_; ++i) b_[i].subscribe(b_[i], w);
  }
  ~Subscription() {
    for (std::size_t i = 0; i < n_; ++i) b_[i].unsubscribe(b_[i], w_);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  const Waiter* w_;
  ErasedBranch* b_;
  std::size_t n_;
};

void forward_all(ErasedBranch* b, std::size_t n, std::size_t except) {
  for (std::size_t i = 0; i < n; ++i) {
    if (i != except && b[i].forward) b[i].forward(b[i]);
  }
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The check of throw_if_cancelled, for a coroutine that reads its own state rather than make a frame for it.
void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

void throw_operation_aborted() { throw std::system_error(asio::error::operation_aborted); }

asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  throw_if_cancelled(state);
}

namespace {
// A uniform draw from [0, bound) for the shuffle below: one step of a 64-bit xorshift and a multiply, where
// std::shuffle's distribution costs a select waiting for every frame of a stream more than its polls.
std::size_t draw_below(std::size_t bound) {
  thread_local std::uint64_t state = random_u64() | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<std::size_t>(((state >> 32) * bound) >> 32);
}

// One pass over the branches in the given or a random order; the index of the one that gave.
std::optional<std::size_t> poll_once(ErasedBranch* b, std::size_t n, bool random_order) {
  std::array<std::size_t, 16> order{};
  if (n > order.size()) throw std::length_error("select over more than 16 branches");
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (random_order) {
    for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[draw_below(i)]);  // Fisher-Yates
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (b[order[k]].poll(b[order[k]])) return order[k];
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::size_t> try_poll_erased(ErasedBranch* b, std::size_t n, bool random_order) {
  int& budget = thread_budget();
  if (budget <= 1) return std::nullopt;  // time to yield: wait_erased does it before polling
  --budget;
  return poll_once(b, n, random_order);
}

// The steps are written out in this one coroutine rather than in coroutines of their own: a select that waits
// for every frame of a stream would otherwise make and resume four more frames each time.
asio::awaitable<std::size_t> wait_erased(ErasedBranch* b, std::size_t n, bool random_order) {
  // try_poll_erased found nothing just now, unless the budget had run out before it looked.
  bool polled = true;
  if (--thread_budget() <= 0) {
    thread_budget() = kBudget;
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return kWaitCancelled;
    polled = false;
  }
  bool woken = false;
  // A branch that became ready since that look wakes the waiter as it subscribes.
  for (;; polled = false) {
    if (!polled) {
      if (auto i = poll_once(b, n, random_order)) {
        // The event that woke us may have been meant for a branch that did not win.
        if (woken) forward_all(b, n, *i);
        co_return *i;
      }
    }
    // A cancelled wait comes back as its code, not thrown: a task aborted while it waits here (the common end of a
    // loop) pays for no unwinding at this level.
    std::error_code ended;
    std::exception_ptr failed;
    try {
      {
        // From the thread's cache of freed blocks: a task that waits for every frame of a stream allocates no
        // waiter. The waiter leaves every queue also when the frame is destroyed unresumed (its runtime went).
        asio::any_io_executor ex = co_await asio::this_coro::executor;
        std::shared_ptr<Waiter> w =
            std::allocate_shared<AsyncWaiter>(asio::recycling_allocator<AsyncWaiter>(), std::move(ex));
        auto& waiter = static_cast<AsyncWaiter&>(*w);
        Subscription subscription(w, b, n);
        std::tie(ended) = co_await waiter.wait_for_code();
      }
      // Woken, but cancelled before we could take anything.
      auto state = co_await asio::this_coro::cancellation_state;
      if (!ended && state.cancelled() != asio::cancellation_type::none) ended = asio::error::operation_aborted;
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed || ended) {
      forward_all(b, n, kNone);
      if (failed) std::rethrow_exception(failed);
      if (ended != asio::error::operation_aborted) throw std::system_error(ended);
      co_return kWaitCancelled;
    }
    woken = true;
    thread_budget() = kBudget;  // we did suspend: other handlers had their turn
  }
}

}  // namespace zarn::rt::detail
