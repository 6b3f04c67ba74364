#pragma once
// A cell holding the latest value; receivers wait for it to change.
//
//   auto [tx, rx] = rt::watch::channel<State>(State::Idle);
//   tx.send(State::Busy);                        // replaces the value, wakes every receiver
//   State s = rx.borrow();                       // a copy of the latest value
//   auto r = co_await rx.changed();              // std::expected<void, Closed>; then borrow()
//   auto rx2 = tx.subscribe();
//
// A receiver sees each value it has not yet seen at most once through changed(); intermediate
// values may be skipped. changed() fails with Closed only when the sender is gone and there is no
// unseen value. Receivers are copied freely (a copy has seen what the original has seen).

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zarn/runtime/detail/wait.hpp"

namespace zarn::rt::watch {

struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

namespace detail {
template <class T>
struct Core {
  explicit Core(T v) : value(std::move(v)) {}
  mutable std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 0;
  rt::detail::WaitQueue waiters;
};
}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::Core<T>> core, std::uint64_t seen) : core_(std::move(core)), seen_(seen) {
    std::lock_guard lock(core_->m);
    ++core_->receivers;
  }
  Receiver(const Receiver& o) : Receiver(o.core_, o.seen_) {}
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    std::lock_guard lock(core_->m);
    --core_->receivers;
  }

  T borrow() const {
    std::lock_guard lock(core_->m);
    return core_->value;
  }
  // The latest value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lock(core_->m);
    seen_ = core_->version;
    return core_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(core_->m);
    return core_->version != seen_;
  }

  struct ChangedBranch {
    using value_type = std::expected<void, Closed>;
    Receiver* rx;
    std::optional<value_type> poll() {
      std::lock_guard lock(rx->core_->m);
      if (rx->core_->version != rx->seen_) {
        rx->seen_ = rx->core_->version;
        return value_type{};
      }
      if (rx->core_->sender_gone) return std::unexpected(Closed{});
      return std::nullopt;
    }
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) {
      std::lock_guard lock(rx->core_->m);
      if (rx->core_->version != rx->seen_ || rx->core_->sender_gone) {
        w->wake();
        return;
      }
      rx->core_->waiters.add(w);
    }
    void unsubscribe(const rt::detail::Waiter* w) {
      std::lock_guard lock(rx->core_->m);
      rx->core_->waiters.remove(w);
    }
  };
  ChangedBranch on_changed() { return ChangedBranch{this}; }
  asio::awaitable<std::expected<void, Closed>> changed() { return rt::detail::await_one(on_changed()); }

 private:
  std::shared_ptr<detail::Core<T>> core_;
  std::uint64_t seen_;
};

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

  void send(T v) const {
    std::lock_guard lock(core_->m);
    core_->value = std::move(v);
    ++core_->version;
    core_->waiters.wake_all();
  }
  T borrow() const {
    std::lock_guard lock(core_->m);
    return core_->value;
  }
  Receiver<T> subscribe() const {
    std::uint64_t v;
    {
      std::lock_guard lock(core_->m);
      v = core_->version;
    }
    return Receiver<T>(core_, v);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(core_->m);
    return core_->receivers;
  }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto core = std::make_shared<detail::Core<T>>(std::move(initial));
  return {Sender<T>(core), Receiver<T>(core, 0)};
}

}  // namespace zarn::rt::watch
