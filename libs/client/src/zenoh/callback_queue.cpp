#include "callback_queue.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/runtime/log.hpp"

namespace zarn::client::zenoh::detail {
namespace {
constexpr std::string_view kCallbackQueueTarget = "zarn_client::zenoh::session";
}  // namespace

std::shared_ptr<CallbackQueue> CallbackQueue::start(const rt::RuntimeHandle& rt) {
  auto q = std::make_shared<CallbackQueue>();
  auto [tx, rx] = rt::mpsc::unbounded_channel<char>();
  q->wake_.emplace(std::move(tx));
  // The task keeps the queue only while it runs: close() ends it.
  rt::spawn(rt, run_task(q, std::move(rx)));
  return q;
}

void CallbackQueue::run(Call& f) {
  try {
    f();
  } catch (const std::exception& e) {
    rt::log::warn(kCallbackQueueTarget, "a session callback failed: {}", e.what());
  }
}

void CallbackQueue::post(Call f, CallbackPlace place) {
  std::unique_lock lock(m_);
  if (closed_) return;
  if (busy_ || place == CallbackPlace::Task) {
    queue_.push_back(std::move(f));
    if (!busy_) {
      busy_ = true;
      (void)wake_->try_send(0);
    }
    return;
  }
  busy_ = true;
  lock.unlock();
  run(f);
  lock.lock();
  if (queue_.empty()) {
    busy_ = false;
  } else if (wake_) {
    (void)wake_->try_send(0);  // queued meanwhile: the task takes over
  } else {
    lock.unlock();
    drain();  // closed meanwhile and the task is gone: what was queued before still runs
  }
}

void CallbackQueue::drain() {
  for (;;) {
    Call f;
    {
      std::lock_guard lock(m_);
      if (queue_.empty()) {
        busy_ = false;
        return;
      }
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    run(f);
  }
}

void CallbackQueue::close() {
  std::optional<rt::mpsc::Sender<char>> wake;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    wake.swap(wake_);
  }
}

asio::awaitable<void> CallbackQueue::run_task(std::shared_ptr<CallbackQueue> self, rt::mpsc::Receiver<char> wake) {
  while (auto token = co_await wake.recv()) self->drain();
}

}  // namespace zarn::client::zenoh::detail
