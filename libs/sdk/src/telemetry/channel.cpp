/*
 * Carries messages from counted senders to one receiver, which takes the whole backlog at once.
 * One mutex guards the queue, the sender count, the closed flag and the waker. The waker runs with
 * that mutex held, so it must not call back into the channel.
 */
#include "telemetry/channel.hpp"

namespace zarn::sdk::telemetry {

bool WorkerChannel::send(QueueMessage message) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(message));
  if (waker_) waker_();
  return true;
}

WorkerChannel::Received WorkerChannel::take() {
  std::lock_guard lock(mutex_);
  Received out;
  out.messages.reserve(queue_.size());
  for (auto& m : queue_) out.messages.push_back(std::move(m));
  queue_.clear();
  out.senders_gone = senders_ == 0;
  return out;
}

void WorkerChannel::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void WorkerChannel::close() {
  // Declared outside the locked block so that the messages are destroyed after the mutex is
  // released; breaking their promises can wake waiting threads.
  std::deque<QueueMessage> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waker_ = nullptr;
    dropped.swap(queue_);
  }
}

void WorkerChannel::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void WorkerChannel::remove_sender() {
  std::lock_guard lock(mutex_);
  if (--senders_ == 0 && waker_) waker_();
}

WorkerSender::WorkerSender(std::shared_ptr<WorkerChannel> channel) : channel_(std::move(channel)) {
  if (channel_) channel_->add_sender();
}

WorkerSender& WorkerSender::operator=(WorkerSender&& other) noexcept {
  if (this != &other) {
    // Leaves the old channel first. The moved pointer brings a count already taken, so add_sender
    // is not called again.
    if (channel_) channel_->remove_sender();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

WorkerSender::~WorkerSender() {
  if (channel_) channel_->remove_sender();
}

}  // namespace zarn::sdk::telemetry
