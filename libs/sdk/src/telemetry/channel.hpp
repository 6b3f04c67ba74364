#pragma once
// The worker channel: unbounded, any number of senders, one receiver (the worker thread). Sending never blocks
// beyond the channel's lock; the receiver is woken through the function it registers.

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::sdk::telemetry {

// Asks the batcher to write what it holds and stop; the promise acknowledges it.
struct FlushRequest {
  std::promise<void> ack;
};

using QueueMessage = std::variant<AnalyticsEvent, FlushRequest>;

class WorkerChannel {
 public:
  struct Received {
    std::vector<QueueMessage> messages;
    bool senders_gone = false;
  };

  // False when the receiver has stopped; the message is then dropped.
  bool send(QueueMessage message);

  // Everything sent so far, and whether every sender is gone.
  Received take();

  // The receiver's wake-up, called under the channel's lock after each send and when the last sender goes.
  void set_waker(std::function<void()> waker);

  // The receiver stops: later sends fail, and messages still held are dropped (their flush requests break).
  void close();

 private:
  friend class WorkerSender;
  void add_sender();
  void remove_sender();

  std::mutex mutex_;
  std::deque<QueueMessage> queue_;
  std::size_t senders_ = 0;
  bool closed_ = false;
  std::function<void()> waker_;
};

// A sending end; the channel counts them, so the receiver sees when the last is gone.
class WorkerSender {
 public:
  explicit WorkerSender(std::shared_ptr<WorkerChannel> channel);
  WorkerSender(WorkerSender&& other) noexcept = default;
  WorkerSender& operator=(WorkerSender&& other) noexcept;
  WorkerSender(const WorkerSender&) = delete;
  WorkerSender& operator=(const WorkerSender&) = delete;
  ~WorkerSender();

  bool send(QueueMessage message) const { return channel_ && channel_->send(std::move(message)); }

 private:
  std::shared_ptr<WorkerChannel> channel_;
};

}  // namespace zarn::sdk::telemetry
