#pragma once
// BackgroundTask: a long-running task of a device (the comm-diag poll, the device-log task) that can be stopped
// from any caller: a plain thread, a task of a multi-thread runtime, or a task of a current-thread runtime (where
// waiting would stall the very runtime the caller runs on).
//
//   auto t = BackgroundTask::spawn(rt, "Glove-L", [](rt::CancellationToken stop) -> asio::awaitable<void> {
//     while (!stop.is_cancelled()) { ... co_await tick; }
//   });
//   bool ended = std::move(t).stop(2s);   // true when the task is known to have ended

#include <chrono>
#include <functional>
#include <string>

#include "zarn/runtime/cancel.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/task.hpp"

namespace zarn::sdk {

class BackgroundTask {
 public:
  using Body = std::function<asio::awaitable<void>(rt::CancellationToken)>;

  // Spawns body on runtime with a clone of the handle's token.
  static BackgroundTask spawn(rt::RuntimeHandle runtime, std::string name, Body body);

  BackgroundTask(BackgroundTask&&) = default;
  BackgroundTask& operator=(BackgroundTask&&) = default;

  // Fires the token and waits for the task at most `timeout` where the caller may wait; a task that did not end
  // is aborted. Never blocks longer than the timeout, and not at all from a current-thread runtime.
  bool stop(std::chrono::milliseconds timeout) &&;

  const std::string& name() const { return name_; }
  const rt::JoinHandle<void>& join_handle() const { return join_; }

 private:
  BackgroundTask(rt::RuntimeHandle runtime, std::string name, rt::CancellationToken cancel, rt::JoinHandle<void> join)
      : runtime_(std::move(runtime)), name_(std::move(name)), cancel_(std::move(cancel)), join_(std::move(join)) {}

  rt::RuntimeHandle runtime_;
  std::string name_;
  rt::CancellationToken cancel_;
  rt::JoinHandle<void> join_;
};

}  // namespace zarn::sdk
