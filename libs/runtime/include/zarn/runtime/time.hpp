#pragma once
// Time: clocks that tests can drive, sleeps, deadlines, time-outs and intervals.
//
//   std::uint64_t t1 = rt::utc_now_us();                       // wall clock, µs since the epoch
//   co_await rt::sleep(100ms);
//   auto r = co_await rt::with_timeout(2s, request());         // std::expected<T, rt::Elapsed>
//   if (!r) ...timed out: request() was cancelled and has ended...
//   rt::Interval iv(1s);                                       // first tick at once; missed ticks
//   for (;;) { co_await iv.tick(); ... }                       // are skipped, not bunched up
//   co_await rt::select_biased(token.on_cancelled(), rt::on_deadline(tp));
//
// Everything here reads the clock of the calling thread's runtime (RuntimeOptions::clock), or
// the system clock off any runtime. A test gives its runtime a ManualClock and moves time with
// advance(); sleepers wake exactly when their deadline is reached.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zarn/runtime/detail/wait.hpp"

namespace zarn::rt {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time.
  virtual TimePoint now() const = 0;
  // The wall clock as whole microseconds since the UNIX epoch; 0 before the epoch.
  virtual std::uint64_t utc_now_us() const = 0;
  // Wakes w once now() >= tp (at once when it already is). Releasing the handle cancels that.
  // w must be a coroutine's waiter (its executor runs the timer).
  virtual std::shared_ptr<void> notify_at(TimePoint tp, std::shared_ptr<detail::Waiter> w) = 0;
};

class SystemClock final : public Clock {
 public:
  static const std::shared_ptr<SystemClock>& instance();
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t utc_now_us() const override;
  std::shared_ptr<void> notify_at(TimePoint tp, std::shared_ptr<detail::Waiter> w) override;
};

// A clock that moves only when told to. Starts at an arbitrary monotonic instant and at the given
// wall-clock time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t utc_us = 1'700'000'000'000'000);
  TimePoint now() const override;
  std::uint64_t utc_now_us() const override;
  std::shared_ptr<void> notify_at(TimePoint tp, std::shared_ptr<detail::Waiter> w) override;

  // Moves both clocks forward and wakes every sleeper whose deadline has come.
  void advance(Duration d);
  void set_utc_us(std::uint64_t utc_us);
  // How many waits are pending (lets a test move time once a task is asleep).
  std::size_t sleepers() const;

 private:
  struct Entry {
    std::uint64_t id;
    TimePoint tp;
    std::shared_ptr<detail::Waiter> w;
  };
  mutable std::mutex m_;
  TimePoint now_;
  std::uint64_t utc_base_;  // the wall clock at start_
  TimePoint start_;
  std::uint64_t next_id_ = 0;
  std::vector<Entry> entries_;
};

// The calling thread's clock (its runtime's, else the system clock).
Clock& clock();
std::uint64_t utc_now_us();
// now + d, or the farthest representable instant when that overflows.
TimePoint deadline_after(Duration d);

// A time limit that passed.
struct Elapsed {
  std::string_view to_string() const { return "deadline has elapsed"; }
  friend bool operator==(Elapsed, Elapsed) = default;
};

// Select branch: ready once the deadline is reached.
struct DeadlineBranch {
  using value_type = Elapsed;
  TimePoint tp;
  std::shared_ptr<void> registration;
  std::optional<Elapsed> poll() const;
  void subscribe(const std::shared_ptr<detail::Waiter>& w) { registration = clock().notify_at(tp, w); }
  void unsubscribe(const detail::Waiter*) { registration.reset(); }
};
inline DeadlineBranch on_deadline(TimePoint tp) { return DeadlineBranch{tp, nullptr}; }
inline DeadlineBranch on_sleep(Duration d) { return on_deadline(deadline_after(d)); }

asio::awaitable<void> sleep_until(TimePoint tp);
asio::awaitable<void> sleep(Duration d);

namespace detail {
// As sleep_until, but cancelled it just ends: the time limit of a race is cancelled every time the race is won,
// and a throw through its frames each time cost more than the wait itself.
asio::awaitable<void> sleep_until_or_cancelled(TimePoint tp);
}  // namespace detail

// Runs op until tp. When op finishes first its result comes back unchanged (an exception of op is
// rethrown). Otherwise op is cancelled and awaited to its end (nothing of it runs on), and the
// result is Elapsed; a value op produced while being cancelled is still returned, never dropped.
template <class T>
asio::awaitable<std::expected<T, Elapsed>> with_deadline(TimePoint tp, asio::awaitable<T> op) {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  auto out = std::make_shared<std::optional<Stored>>();
  auto run = [](std::shared_ptr<std::optional<Stored>> out, asio::awaitable<T> op) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out->emplace(true);
    } else {
      T v = co_await std::move(op);
      out->emplace(std::move(v));
    }
  };
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, run(out, std::move(op)), asio::experimental::deferred),
          asio::co_spawn(ex, detail::sleep_until_or_cancelled(tp), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (*out) {
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<T, Elapsed>{};
    } else {
      co_return std::move(**out);
    }
  }
  if (order[0] == 0 && op_error) std::rethrow_exception(op_error);
  co_await detail::throw_if_cancelled();  // we were cancelled ourselves: that is no time-out
  co_return std::unexpected(Elapsed{});
}

template <class T>
asio::awaitable<std::expected<T, Elapsed>> with_timeout(Duration d, asio::awaitable<T> op) {
  return with_deadline(deadline_after(d), std::move(op));
}

// Ticks every period; the first tick is at once. A tick that comes late is delivered late, and the
// ticks missed meanwhile are skipped: the next one keeps to the original schedule.
class Interval {
 public:
  explicit Interval(Duration period);

  // Waits for the next tick; gives the instant it was scheduled for.
  asio::awaitable<TimePoint> tick();
  // Restarts the schedule: the next tick is one period from now.
  void reset();
  Duration period() const { return period_; }

  struct TickBranch {
    using value_type = TimePoint;
    Interval* iv;
    std::shared_ptr<void> registration;
    std::optional<TimePoint> poll();
    void subscribe(const std::shared_ptr<detail::Waiter>& w) { registration = clock().notify_at(iv->next_, w); }
    void unsubscribe(const detail::Waiter*) { registration.reset(); }
  };
  TickBranch on_tick() { return TickBranch{this, nullptr}; }

 private:
  Duration period_;
  TimePoint next_;
};

}  // namespace zarn::rt
