#pragma once
// Multi-producer, single-consumer queue, bounded or unbounded.
//
//   auto [tx, rx] = rt::mpsc::channel<Command>(32);
//   co_await tx.send(cmd);                   // waits while full; std::expected<void, SendError<T>>
//   tx.blocking_send(cmd);                   // the same from a plain thread
//   tx.try_send(cmd);                        // never waits: TrySendError{Full|Closed, value}
//   std::optional<Command> c = co_await rx.recv();   // nullopt: every sender is gone and all drained
//   rx.try_recv(); rx.blocking_recv(); rx.blocking_recv_for(80ms); rx.try_recv_some(vec, 64);
//   select_biased(token.on_cancelled(), rx.on_recv());
//
// Senders are copied freely; the channel closes for the receiver once the last sender is gone
// (after it has drained what was sent), and for senders once the receiver is gone or closed
// (their value comes back in the error). A value sent before the close is never lost, also when
// the receive that would take it is cancelled or loses a select. Safe from any thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zarn/runtime/detail/wait.hpp"

namespace zarn::rt::mpsc {

template <class T>
struct SendError {
  T value;  // the value that was not sent
};

enum class TrySendErrorKind : std::uint8_t { Full, Closed };
template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
};

enum class TryRecvError : std::uint8_t { Empty, Disconnected };
enum class RecvTimeoutError : std::uint8_t { Timeout, Disconnected };

namespace detail {

using rt::detail::Waiter;

template <class T>
class Core {
 public:
  explicit Core(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Moves v in, or leaves it with the caller and says why not.
  std::optional<TrySendErrorKind> try_push(T& v) {
    rt::detail::DeferredWakes wakes;
    std::lock_guard lock(m_);
    if (receiver_gone_) return TrySendErrorKind::Closed;
    if (queue_.size() >= capacity_) return TrySendErrorKind::Full;
    queue_.push_back(std::move(v));
    update_ready_locked();
    wakes.take_all(receivers_);
    return std::nullopt;
  }

  std::optional<std::optional<T>> try_pop() {
    // A receiver that mostly finds its channel empty (a command or tick channel polled for every frame of a
    // stream) looks without the lock. Seeing "empty" a moment late is the same as looking a moment early: the
    // subscribe that follows checks again under the lock.
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(m_);
    if (!queue_.empty()) {
      std::optional<T> v(std::move(queue_.front()));
      queue_.pop_front();
      update_ready_locked();
      senders_wait_.wake_one();
      return v;
    }
    if (senders_ == 0 || receiver_gone_) return std::optional<std::optional<T>>(std::in_place);  // closed, drained
    return std::nullopt;
  }

  // Moves up to `max` values to the back of `out` under one lock; how many.
  std::size_t try_pop_some(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(m_);
    const std::size_t n = std::min(max, queue_.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
      if (!senders_wait_.empty()) senders_wait_.wake_one();
    }
    update_ready_locked();
    return n;
  }

  // Readiness for the receiver: a value, or the end.
  void subscribe_recv(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(m_);
    if (!queue_.empty() || senders_ == 0 || receiver_gone_) {
      w->wake();
      return;
    }
    receivers_.add(w);
  }
  void unsubscribe_recv(const Waiter* w) {
    std::lock_guard lock(m_);
    receivers_.remove(w);
  }

  // Readiness for a sender: room, or the end.
  void subscribe_send(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(m_);
    if (queue_.size() < capacity_ || receiver_gone_) {
      w->wake();
      return;
    }
    senders_wait_.add(w);
  }
  void unsubscribe_send(const Waiter* w) {
    std::lock_guard lock(m_);
    senders_wait_.remove(w);
  }
  void forward_send_wakeup() {
    std::lock_guard lock(m_);
    if (queue_.size() < capacity_ || receiver_gone_) senders_wait_.wake_one();
  }

  void add_sender() {
    std::lock_guard lock(m_);
    ++senders_;
    update_ready_locked();
  }
  void drop_sender() {
    std::lock_guard lock(m_);
    --senders_;
    update_ready_locked();
    if (senders_ == 0) receivers_.wake_all();
  }
  void close_receiver() {
    std::lock_guard lock(m_);
    receiver_gone_ = true;
    update_ready_locked();
    senders_wait_.wake_all();
    receivers_.wake_all();
  }
  bool closed_for_senders() const {
    std::lock_guard lock(m_);
    return receiver_gone_;
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return queue_.size();
  }

 private:
  // What try_pop's look without the lock reads; written under m_ at every change of what it sums up.
  void update_ready_locked() {
    ready_.store(!queue_.empty() || senders_ == 0 || receiver_gone_, std::memory_order_release);
  }

  mutable std::mutex m_;
  std::deque<T> queue_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  std::atomic<bool> ready_ = true;  // a value or the end for the receiver, as update_ready_locked sums it up
  rt::detail::WaitQueue receivers_;     // the receiver (wakes on every value: one reader only)
  rt::detail::WaitQueue senders_wait_;  // senders waiting for room, one woken per freed slot
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) { core_->add_sender(); }
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() {
    if (core_) core_->drop_sender();
  }

  std::expected<void, TrySendError<T>> try_send(T v) const {
    if (auto why = core_->try_push(v)) return std::unexpected(TrySendError<T>{*why, std::move(v)});
    return {};
  }

  // The wait of send: takes the value in once there is room, gives it back when closed.
  struct SendBranch {
    using value_type = std::expected<void, SendError<T>>;
    std::shared_ptr<detail::Core<T>> core;
    std::optional<T> v;
    std::optional<value_type> poll() {
      auto why = core->try_push(*v);
      if (!why) return value_type{};
      if (*why == TrySendErrorKind::Closed) return value_type(std::unexpect, SendError<T>{std::move(*v)});
      return std::nullopt;
    }
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) { core->subscribe_send(w); }
    void unsubscribe(const rt::detail::Waiter* w) { core->unsubscribe_send(w); }
    void forward_wakeup() { core->forward_send_wakeup(); }
  };

  // Waits while the channel is full. Cancelled, the value is dropped unsent.
  asio::awaitable<std::expected<void, SendError<T>>> send(T v) const {
    return rt::detail::await_one(SendBranch{core_, std::move(v)});
  }

  // For plain threads (on a runtime worker wrap it in rt::block_in_place).
  std::expected<void, SendError<T>> blocking_send(T v) const {
    return rt::detail::block_on_branch(SendBranch{core_, std::move(v)});
  }

  // True once the receiver is gone: every send fails.
  bool is_closed() const { return core_->closed_for_senders(); }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  struct RecvBranch {
    using value_type = std::optional<T>;  // nullopt: closed
    std::shared_ptr<detail::Core<T>> core;
    std::optional<std::optional<T>> poll() { return core->try_pop(); }
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) { core->subscribe_recv(w); }
    void unsubscribe(const rt::detail::Waiter* w) { core->unsubscribe_recv(w); }
  };
  RecvBranch on_recv() const { return RecvBranch{core_}; }

  asio::awaitable<std::optional<T>> recv() const { return rt::detail::await_one(on_recv()); }
  std::optional<T> blocking_recv() const { return rt::detail::block_on_branch(on_recv()); }
  // The same from a plain thread that also has something to do when nothing arrives for a while.
  std::expected<T, RecvTimeoutError> blocking_recv_for(std::chrono::steady_clock::duration d) const {
    auto r = rt::detail::block_on_branch_until(on_recv(), std::chrono::steady_clock::now() + d);
    if (!r) return std::unexpected(RecvTimeoutError::Timeout);
    if (!*r) return std::unexpected(RecvTimeoutError::Disconnected);
    return std::move(**r);
  }
  std::expected<T, TryRecvError> try_recv() const {
    auto r = core_->try_pop();
    if (!r) return std::unexpected(TryRecvError::Empty);
    if (!*r) return std::unexpected(TryRecvError::Disconnected);
    return std::move(**r);
  }

  // Takes up to `max` of the values waiting, appended to `out`, under one lock: for a receiver that takes
  // many at a time. How many (0: none waiting, or closed).
  std::size_t try_recv_some(std::vector<T>& out, std::size_t max) const { return core_->try_pop_some(out, max); }

  // Refuses further sends; what was sent already can still be received.
  void close() {
    if (core_) core_->close_receiver();
  }
  std::size_t size() const { return core_->size(); }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::Core<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace zarn::rt::mpsc
