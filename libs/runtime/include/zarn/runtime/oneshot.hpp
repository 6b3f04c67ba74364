/*
 * Hands one value from a sending end to a receiving end through a mutex-guarded state that both
 * hold by shared pointer. Sending stores the value, while dropping an unused sender only marks it
 * gone; both wake the waiters. The receiver polls that state directly or through a branch that the
 * wait helpers poll and subscribe, and once the value is taken, later receives report Closed.
 */
#pragma once
// A channel for exactly one value.
//
//   auto [tx, rx] = rt::oneshot::channel<Reply>();
//   std::move(tx).send(reply);                      // std::expected<void, Reply>: back if rx is gone
//   std::expected<Reply, rt::oneshot::RecvError> r = co_await rx.recv();  // Closed: tx dropped unsent
//   rx.blocking_recv_for(8s);                       // plain thread; tells Timeout from Closed
//
// Safe from any thread; dropping the sender without sending closes the channel.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zarn/runtime/detail/wait.hpp"

namespace zarn::rt::oneshot {

enum class RecvError : std::uint8_t { Closed };
enum class TryRecvError : std::uint8_t { Empty, Closed };
enum class RecvTimeoutError : std::uint8_t { Timeout, Closed };

namespace detail {
template <class T>
struct Core {
  std::mutex m;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool taken = false;
  rt::detail::WaitQueue waiters;

  // An outer nullopt means nothing has happened yet; otherwise the inner result is the value or
  // Closed. The value is tested first because send sets sender_gone too: with the flag first, a
  // delivered value would be reported as Closed and lost.
  std::optional<std::expected<T, RecvError>> poll() {
    std::lock_guard lock(m);
    if (value) {
      taken = true;
      return std::exchange(value, std::nullopt);
    }
    if (sender_gone || taken) return std::unexpected(RecvError::Closed);
    return std::nullopt;
  }
  void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) {
    std::lock_guard lock(m);
    // Looks again under the lock: a value or the end may have come since the poll, and a waiter
    // added after that wake_all would sleep on.
    if (value || sender_gone || taken) {
      w->wake();
      return;
    }
    waiters.add(w);
  }
  void unsubscribe(const rt::detail::Waiter* w) {
    std::lock_guard lock(m);
    waiters.remove(w);
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!core_) return;
    std::lock_guard lock(core_->m);
    core_->sender_gone = true;
    core_->waiters.wake_all();
  }

  std::expected<void, T> send(T v) && {
    // Leaves core_ null, so the destructor has nothing more to do. The local is declared before
    // the lock so that the mutex is unlocked before what may be the last reference goes.
    auto core = std::move(core_);
    std::lock_guard lock(core->m);
    core->sender_gone = true;
    if (core->receiver_gone) return std::unexpected(std::move(v));
    core->value.emplace(std::move(v));
    core->waiters.wake_all();
    return {};
  }
  // True once the receiver is gone.
  bool is_closed() const {
    // Needs a sender not yet used by send or moved from, as core_ is null after either.
    std::lock_guard lock(core_->m);
    return core_->receiver_gone;
  }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!core_) return;
    std::lock_guard lock(core_->m);
    // Wakes nobody, since a sender never waits here; it finds the flag at its send or is_closed.
    core_->receiver_gone = true;
  }

  struct RecvBranch {
    using value_type = std::expected<T, RecvError>;
    std::shared_ptr<detail::Core<T>> core;
    std::optional<value_type> poll() { return core->poll(); }
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) { core->subscribe(w); }
    void unsubscribe(const rt::detail::Waiter* w) { core->unsubscribe(w); }
  };
  RecvBranch on_recv() const { return RecvBranch{core_}; }

  asio::awaitable<std::expected<T, RecvError>> recv() const { return rt::detail::await_one(on_recv()); }
  std::expected<T, RecvError> blocking_recv() const { return rt::detail::block_on_branch(on_recv()); }
  std::expected<T, RecvTimeoutError> blocking_recv_for(std::chrono::steady_clock::duration d) const {
    auto r = rt::detail::block_on_branch_until(on_recv(), std::chrono::steady_clock::now() + d);
    // The outer optional is empty when the time ran out; the inner expected holds the error when
    // the channel ended.
    if (!r) return std::unexpected(RecvTimeoutError::Timeout);
    if (!*r) return std::unexpected(RecvTimeoutError::Closed);
    return std::move(**r);
  }
  std::expected<T, TryRecvError> try_recv() const {
    auto r = core_->poll();
    if (!r) return std::unexpected(TryRecvError::Empty);
    if (!*r) return std::unexpected(TryRecvError::Closed);
    return std::move(**r);
  }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::Core<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace zarn::rt::oneshot
