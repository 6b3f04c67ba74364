/*
 * Provides the system clock, a clock moved by hand, and the sleeps and intervals built on them.
 * Waiting code asks clock(), which picks the calling thread's runtime clock, and registers a
 * waiter through notify_at; the handle it gets back keeps the registration until released.
 * Deadlines are steady time points, while UTC is read separately.
 */
#include "zarn/runtime/time.hpp"

#include <algorithm>
#include <ctime>

#include "runtime_core.hpp"

namespace zarn::rt {

const std::shared_ptr<SystemClock>& SystemClock::instance() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::uint64_t SystemClock::utc_now_us() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A time before 1970 would wrap to a huge value in the unsigned cast. Otherwise 12 s and 3456 ns
  // give 12000003, the rest below a microsecond being cut off.
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::shared_ptr<void> SystemClock::notify_at(TimePoint tp, std::shared_ptr<detail::Waiter> w) {
  auto timer = std::make_shared<asio::steady_timer>(w->executor(), tp);
  timer->async_wait([w](std::error_code ec) {
    // Releasing the handle cancels the timer, which completes with an error and must not count as
    // a wake.
    if (!ec) w->wake();
  });
  // Released on the waiter's own executor (the timer's), where cancelling it is safe.
  return std::shared_ptr<void>(timer.get(), [timer](void*) { timer->cancel(); });
}

ManualClock::ManualClock(std::uint64_t utc_us)
    : now_(std::chrono::steady_clock::now()), utc_base_(utc_us), start_(now_) {}

TimePoint ManualClock::now() const {
  std::lock_guard lock(m_);
  return now_;
}

std::uint64_t ManualClock::utc_now_us() const {
  std::lock_guard lock(m_);
  return utc_base_ + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now_ - start_).count());
}

void ManualClock::set_utc_us(std::uint64_t utc_us) {
  std::lock_guard lock(m_);
  // Shifts the base so that UTC reads utc_us now, without touching now_ or any sleeper. With 300
  // us elapsed, setting 5000 stores 4700; 50 us later the clock reads 5050.
  utc_base_ = utc_us - static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now_ - start_).count());
}

std::shared_ptr<void> ManualClock::notify_at(TimePoint tp, std::shared_ptr<detail::Waiter> w) {
  std::lock_guard lock(m_);
  // Already due: the waiter is woken at once, and the null handle has nothing to release.
  if (tp <= now_) {
    w->wake();
    return nullptr;
  }
  auto id = next_id_++;
  entries_.push_back(Entry{id, tp, std::move(w)});
  // The handle owns no memory; its deleter removes the entry by id and finds nothing if advance
  // took it first. It uses this, so the clock must outlive the handle.
  return std::shared_ptr<void>(this, [this, id](void*) {
    std::lock_guard lock(m_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  });
}

void ManualClock::advance(Duration d) {
  std::vector<Entry> due;
  {
    std::lock_guard lock(m_);
    now_ += d;
    // Sleepers due exactly now count as due. From 0, with entries at 5, 20 and 10, advancing by 10
    // takes 5 and 10; they are woken in the order they registered, not by deadline.
    auto it = std::stable_partition(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.tp > now_; });
    due.assign(std::make_move_iterator(it), std::make_move_iterator(entries_.end()));
    entries_.erase(it, entries_.end());
  }
  // Woken outside the lock, because code that a wake resumes may release its handle or read the
  // clock, and both lock m_.
  for (auto& e : due) e.w->wake();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

Clock& clock() {
  auto* core = detail::this_thread_context().core;
  return core ? core->clock() : *SystemClock::instance();
}

std::uint64_t utc_now_us() { return clock().utc_now_us(); }

TimePoint deadline_after(Duration d) {
  auto now = clock().now();
  // Compared by subtraction, since now + d could overflow; a very long sleep ends up at the
  // largest time point.
  if (d > TimePoint::max() - now) return TimePoint::max();
  return now + d;
}

std::optional<Elapsed> DeadlineBranch::poll() const {
  if (clock().now() >= tp) return Elapsed{};
  return std::nullopt;
}

namespace {
// A sleep's wait, set up outside the coroutine that awaits it: each sleep is then one frame that waits and throws
// its cancellation itself. A sleep that awaited a frame of its own (and that one a single wait) threw an aborted
// task's cancellation once a frame, where one throw does.
struct SleepWait {
  // erased is built from the other two members, so it is declared last, and the struct can be
  // neither copied nor assigned.
  DeadlineBranch branch;
  std::optional<Elapsed> elapsed;
  detail::ErasedBranch erased;
  explicit SleepWait(TimePoint tp) : branch(on_deadline(tp)), erased(detail::erase<Elapsed, 0>(branch, elapsed)) {}
  SleepWait(const SleepWait&) = delete;
  SleepWait& operator=(const SleepWait&) = delete;
  // False does not prove the deadline is still ahead: with the thread's budget used up, nothing is
  // polled. wait_erased then yields and polls first.
  bool over() { return detail::try_poll_erased(&erased, 1, false).has_value(); }
  asio::awaitable<std::size_t> wait() { return detail::wait_erased(&erased, 1, false); }
};
}  // namespace

asio::awaitable<void> sleep_until(TimePoint tp) {
  SleepWait w(tp);
  if (!w.over() && co_await w.wait() == detail::kWaitCancelled) detail::throw_operation_aborted();
}

asio::awaitable<void> sleep(Duration d) {
  SleepWait w(deadline_after(d));
  if (!w.over() && co_await w.wait() == detail::kWaitCancelled) detail::throw_operation_aborted();
}

// Returns normally whether the time came or the wait was cancelled, so a caller that cares must
// check which it was.
asio::awaitable<void> detail::sleep_until_or_cancelled(TimePoint tp) {
  if (clock().now() >= tp) co_return;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<detail::AsyncWaiter>(std::move(ex));
  // Held across the wait, since releasing it withdraws the wake-up.
  const std::shared_ptr<void> registration = clock().notify_at(tp, waiter);
  (void)co_await waiter->wait_for_code();
}

// The period must be positive because the tick takes a remainder by it. The first tick is due at
// once, whereas reset puts the next a full period away.
Interval::Interval(Duration period) : period_(period > Duration::zero() ? period : Duration(1)), next_(clock().now()) {}

void Interval::reset() { next_ = deadline_after(period_); }

asio::awaitable<TimePoint> Interval::tick() { co_return co_await detail::await_one(on_tick()); }

std::optional<TimePoint> Interval::TickBranch::poll() {
  auto now = clock().now();
  if (now < iv->next_) return std::nullopt;
  auto scheduled = iv->next_;
  // Skip what was missed: the next tick is the first one of the original schedule after now.
  auto late = now - scheduled;
  // With a period of 10, a tick due at 100 and polled at 125 is 25 late; 125 + 10 - 5 makes the
  // next 130. The tick returns 100, and those of 110 and 120 are dropped.
  iv->next_ = now + iv->period_ - (late % iv->period_);
  return scheduled;
}

}  // namespace zarn::rt
