#pragma once
// A session's callbacks (queryables, matching listeners), run one at a time and in order. The link
// reader that brings a query runs its callback itself when no other callback is running or waiting,
// which spares the reply a hop through another task; otherwise the callback waits for the session's
// callback task.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client::zenoh::detail {

// Where a callback may run: on the session's callback task only, or also on the calling thread.
enum class CallbackPlace : std::uint8_t { Task, Here };

class CallbackQueue : public std::enable_shared_from_this<CallbackQueue> {
 public:
  // Starts the callback task on rt.
  static std::shared_ptr<CallbackQueue> start(const rt::RuntimeHandle& rt);

  // Dropped once closed.
  void post(std::move_only_function<void()> f, CallbackPlace place);
  // What is queued still runs; then the callback task ends.
  void close();

 private:
  using Call = std::move_only_function<void()>;
  static void run(Call& f);
  // Runs what is queued until the queue is empty.
  void drain();
  static asio::awaitable<void> run_task(std::shared_ptr<CallbackQueue> self, rt::mpsc::Receiver<char> wake);

  std::mutex m_;
  std::deque<Call> queue_;
  bool busy_ = false;  // a callback runs, or the task has been woken for the queue
  bool closed_ = false;
  std::optional<rt::mpsc::Sender<char>> wake_;
};

}  // namespace zarn::client::zenoh::detail
