#pragma once
// One sender side, many receivers, each receiving every value (a copy: use shared_ptr for big ones).
//
//   auto [tx, rx] = rt::broadcast::channel<Frame>(1024);
//   tx.send(frame);                      // std::expected<size_t receivers, SendError<T>>
//   auto rx2 = tx.subscribe();           // sees values sent from now on
//   auto r = co_await rx.recv();         // std::expected<Frame, rt::broadcast::RecvError>
//   if (!r && r.error().is_lagged()) ... r.error().lagged ...   // values lost, oldest first
//   if (!r && r.error().is_closed()) ...                      // every sender gone, all drained
//
// The channel keeps the last `capacity` values. A receiver that falls further behind loses the
// oldest, learns how many once (Lagged(n)), and then continues with the oldest value still kept.
// A receiver sees the end only after every sender is gone and it has received what is left.
// Senders are copied freely; a receiver belongs to one task at a time. Safe from any thread.
// Waiters are woken only after the channel's lock is released, so a waiter may poll the channel from its wake.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/runtime/detail/wait.hpp"

namespace zarn::rt::broadcast {

struct RecvError {
  enum class Kind : std::uint8_t { Lagged, Closed };
  Kind kind;
  std::uint64_t lagged = 0;  // values lost (Lagged only)

  bool is_lagged() const { return kind == Kind::Lagged; }
  bool is_closed() const { return kind == Kind::Closed; }
  std::string to_string() const {
    return is_lagged() ? "receiver lagged by " + std::to_string(lagged) + " values" : std::string("channel closed");
  }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <class T>
struct SendError {
  T value;  // not sent: there is no receiver
};

namespace detail {

template <class T>
class Core {
 public:
  explicit Core(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

  std::expected<std::size_t, SendError<T>> send(T v) {
    rt::detail::DeferredWakes wakes;
    std::lock_guard lock(m_);
    if (receivers_ == 0) return std::unexpected(SendError<T>{std::move(v)});
    ring_[tail_ % ring_.size()] = std::move(v);
    ++tail_;
    update_idle_locked();
    wakes.take_all(waiters_);
    return receivers_;
  }

  // Receives from position `next` (advanced): a value, a lag, the end, or nothing yet.
  std::optional<std::expected<T, RecvError>> poll(std::uint64_t& next) {
    // A receiver that has taken everything sent looks without the lock, as it does every time it waits for the
    // next value. Seeing that a moment late is the same as looking a moment early: the subscribe that follows
    // checks again under the lock.
    if (idle_at_.load(std::memory_order_acquire) == next) return std::nullopt;
    std::lock_guard lock(m_);
    std::uint64_t oldest = tail_ > ring_.size() ? tail_ - ring_.size() : 0;
    if (next < oldest) {
      auto lost = oldest - next;
      next = oldest;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, lost});
    }
    if (next < tail_) return std::expected<T, RecvError>(*ring_[next++ % ring_.size()]);
    if (senders_ == 0) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    return std::nullopt;
  }

  void subscribe(std::uint64_t next, const std::shared_ptr<rt::detail::Waiter>& w) {
    {
      std::lock_guard lock(m_);
      if (next >= tail_ && senders_ != 0) {
        waiters_.add(w);
        return;
      }
    }
    w->wake();
  }
  void unsubscribe(const rt::detail::Waiter* w) {
    std::lock_guard lock(m_);
    waiters_.remove(w);
  }

  std::uint64_t add_receiver() {
    std::lock_guard lock(m_);
    ++receivers_;
    return tail_;
  }
  void drop_receiver() {
    std::lock_guard lock(m_);
    --receivers_;
  }
  void add_sender() {
    std::lock_guard lock(m_);
    ++senders_;
    update_idle_locked();
  }
  void drop_sender() {
    rt::detail::DeferredWakes wakes;
    std::lock_guard lock(m_);
    --senders_;
    update_idle_locked();
    if (senders_ == 0) wakes.take_all(waiters_);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(m_);
    return receivers_;
  }
  // The position of the oldest value still held.
  std::uint64_t oldest() const {
    std::lock_guard lock(m_);
    return tail_ > ring_.size() ? tail_ - ring_.size() : 0;
  }
  // Values the receiver at `next` has not taken yet (lost ones included).
  std::uint64_t pending(std::uint64_t next) const {
    std::lock_guard lock(m_);
    return tail_ - next;
  }

 private:
  static constexpr std::uint64_t kNeverIdle = ~std::uint64_t{0};
  // What poll's look without the lock reads; written under m_ whenever tail_ or senders_ change.
  void update_idle_locked() { idle_at_.store(senders_ != 0 ? tail_ : kNeverIdle, std::memory_order_release); }

  mutable std::mutex m_;
  std::vector<std::optional<T>> ring_;
  std::uint64_t tail_ = 0;  // sequence number of the next value sent
  // The position at which a receiver has nothing to take: tail_ while there are senders, none once they are gone
  // (the receiver then takes the end).
  std::atomic<std::uint64_t> idle_at_ = kNeverIdle;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  rt::detail::WaitQueue waiters_;
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)), next_(core_->add_receiver()) {}
  // A receiver that starts at the oldest value the channel still holds.
  static Receiver from_oldest(std::shared_ptr<detail::Core<T>> core) {
    Receiver r(std::move(core));
    r.next_ = r.core_->oldest();
    return r;
  }
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)), next_(o.next_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      if (core_) core_->drop_receiver();
      core_ = std::move(o.core_);
      next_ = o.next_;
    }
    return *this;
  }
  ~Receiver() {
    if (core_) core_->drop_receiver();
  }

  struct RecvBranch {
    using value_type = std::expected<T, RecvError>;
    Receiver* rx;
    std::optional<value_type> poll() {
      return rx->core_->poll(rx->next_);
    }
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) { rx->core_->subscribe(rx->next_, w); }
    void unsubscribe(const rt::detail::Waiter* w) { rx->core_->unsubscribe(w); }
  };
  RecvBranch on_recv() { return RecvBranch{this}; }

  asio::awaitable<std::expected<T, RecvError>> recv() { return rt::detail::await_one(on_recv()); }
  std::expected<T, RecvError> blocking_recv() { return rt::detail::block_on_branch(on_recv()); }
  // Empty is reported as nullopt.
  std::optional<std::expected<T, RecvError>> try_recv() { return core_->poll(next_); }

  // A new receiver of the same channel that sees values sent from now on.
  Receiver resubscribe() const { return Receiver(core_); }
  std::uint64_t len() const { return core_->pending(next_); }

 private:
  std::shared_ptr<detail::Core<T>> core_;
  std::uint64_t next_;
};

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

  std::expected<std::size_t, SendError<T>> send(T v) const { return core_->send(std::move(v)); }
  Receiver<T> subscribe() const { return Receiver<T>(core_); }
  // A receiver that also sees the values sent before it that the channel still holds.
  Receiver<T> subscribe_from_oldest() const { return Receiver<T>::from_oldest(core_); }
  std::size_t receiver_count() const { return core_->receiver_count(); }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::Core<T>>(capacity);
  Sender<T> tx(core);
  Receiver<T> rx(core);
  return {std::move(tx), std::move(rx)};
}

}  // namespace zarn::rt::broadcast
