/*
 * Runs a handler's step between two broadcast channels. start_drain_loop creates the output
 * channel, spawns drain_loop with its sending end and returns the receiving end without waiting
 * for an item. The coroutine owns its DrainLoop, but target and name are views whose text must
 * outlive it.
 */
#include "devices/zarn_glove/handlers/tactile_drain.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>

#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk::glove {
namespace {

namespace log = rt::log;

// Compares with max - b, which cannot wrap, before adding.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

asio::awaitable<void> drain_loop(rt::broadcast::Receiver<HubMessage> upstream, rt::broadcast::Sender<HubMessage> out,
                                 DrainLoop loop) {
  for (;;) {
    auto r = co_await upstream.recv();
    if (!r) {
      if (r.error().is_lagged()) {
        add_lagged_messages(loop.serial, loop.name, r.error().lagged);
        log::warn(loop.target, "{} handler lagged {} messages", loop.name, r.error().lagged);
        continue;
      }
      log::debug(loop.target, "{} handler: source closed", loop.name);
      break;
    }
    HubMessage newest = std::move(*r);
    std::uint64_t skipped = 0;
    while (auto more = upstream.try_recv()) {
      if (*more) {
        newest = std::move(**more);
        // Counts the item just replaced: with A received and B and C waiting, C is kept and
        // skipped is 2; a lag report of 5 would make it 7.
        skipped = saturating_add(skipped, 1);
      } else if (more->error().is_lagged()) {
        skipped = saturating_add(skipped, more->error().lagged);
        log::warn(loop.target, "{} handler lagged {} messages while draining", loop.name, more->error().lagged);
      } else {
        // Leaves only the inner loop, so the newest item is still processed before the handler
        // ends.
        break;  // closed: the next recv says so
      }
    }
    if (skipped > 0) add_lagged_messages(loop.serial, loop.name, skipped);
    if (!newest) continue;
    auto message = loop.step(*newest);
    // An output without readers is noticed only when step has something to send.
    if (message && !out.send(std::move(*message))) break;  // nobody reads the output any more
  }
  if (loop.on_end) loop.on_end();
}

}  // namespace

rt::broadcast::Receiver<HubMessage> start_drain_loop(const rt::RuntimeHandle& runtime,
                                                     rt::broadcast::Receiver<HubMessage> upstream,
                                                     std::size_t capacity, DrainLoop loop) {
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(capacity);
  rt::spawn(runtime, drain_loop(std::move(upstream), std::move(tx), std::move(loop)));
  // rx is a structured binding, which a plain return would not move.
  return std::move(rx);
}

}  // namespace zarn::sdk::glove
