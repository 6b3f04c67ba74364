/*
 * Drives a handler as one detached coroutine: it awaits upstream messages, runs the step on each
 * and broadcasts the result until the upstream closes or the output has no reader.
 */
#include "devices/handler_loop.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk::glove {
namespace {

namespace log = rt::log;

// Everything is taken by value because the coroutine frame must own it after start_handler_loop
// has returned.
asio::awaitable<void> handler_loop(rt::broadcast::Receiver<HubMessage> upstream, rt::broadcast::Sender<HubMessage> out,
                                   HandlerStep step, HandlerLoop loop) {
  if (loop.on_start) loop.on_start();
  for (;;) {
    auto r = co_await upstream.recv();
    if (r) {
      // A message is a pointer that may be null, while the step takes a reference.
      if (!*r) continue;
      auto message = step(**r);
      if (!message) continue;
      if (out.send(std::move(*message))) {
        if (loop.after_send) loop.after_send();
      } else if (loop.end_on_failed_send) {
        co_return;  // nobody reads the output any more
      }
      continue;
    }
    // A lag loses n messages but leaves the receiver usable, so the loop goes on; any other error
    // ends the task.
    if (r.error().is_lagged()) {
      const std::uint64_t n = r.error().lagged;
      if (loop.report_lag) add_lagged_messages(loop.serial, loop.lag_topic, n);
      log::warn(loop.target, fmt::runtime(loop.lagged_text), n);
      continue;
    }
    if (loop.log_close) log::debug(loop.target, "{}", loop.closed_text);
    co_return;
  }
}

}  // namespace

rt::broadcast::Receiver<HubMessage> start_handler_loop(const rt::RuntimeHandle& runtime,
                                                       rt::broadcast::Receiver<HubMessage> upstream,
                                                       std::size_t capacity, HandlerStep step, HandlerLoop loop) {
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(capacity);
  rt::spawn(runtime, handler_loop(std::move(upstream), std::move(tx), std::move(step), std::move(loop)));
  // A structured binding is not moved implicitly on return.
  return std::move(rx);
}

}  // namespace zarn::sdk::glove
