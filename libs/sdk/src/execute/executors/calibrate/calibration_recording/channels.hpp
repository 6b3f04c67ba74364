#pragma once
// The hand-offs between the executor side and the recording's worker thread: bounded queues that producers only
// try to send into, and one-shot replies that the executor polls.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <variant>

namespace zarn::sdk::calibration_recording {

enum class SendError { Full, Closed };

template <class T>
class BoundedQueue {
 public:
  // The last `reserved` places take only sends that may use them, so that those always find room.
  BoundedQueue(std::size_t capacity, std::size_t reserved = 0) : capacity_(capacity), reserved_(reserved) {}

  std::expected<void, SendError> try_send(T item, bool may_use_reserve = false) {
    const std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(SendError::Closed);
    const std::size_t limit = may_use_reserve ? capacity_ : capacity_ - reserved_;
    if (items_.size() >= limit) return std::unexpected(SendError::Full);
    items_.push_back(std::move(item));
    return {};
  }

  // An item, or nothing when the queue is empty; `closed` tells whether more may come.
  std::optional<T> try_receive() {
    const std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  bool closed_and_empty() const {
    const std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t reserved_;
  bool closed_ = false;
};

struct Pending {};
struct Closed {};

// One value from one side to the other; closing without a value tells the waiting side that none will come.
template <class T>
class OneShot {
 public:
  using State = std::variant<Pending, T, Closed>;

  void set(T value) {
    {
      const std::lock_guard lock(mutex_);
      if (!std::holds_alternative<Pending>(state_)) return;
      state_ = std::move(value);
    }
    changed_.notify_all();
  }
  void close() {
    {
      const std::lock_guard lock(mutex_);
      if (std::holds_alternative<Pending>(state_)) state_ = Closed{};
    }
    changed_.notify_all();
  }
  State poll() const {
    const std::lock_guard lock(mutex_);
    return state_;
  }
  State wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !std::holds_alternative<Pending>(state_); });
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  State state_ = Pending{};
};

}  // namespace zarn::sdk::calibration_recording
