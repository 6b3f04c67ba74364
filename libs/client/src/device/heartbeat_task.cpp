// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include "session_core.hpp"
#include "zarn/client/device/heartbeat_counter.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client::detail {
namespace {

namespace log = rt::log;

// The session is gone: mark it lost, reset it, tell the owner, end its streams (their holders see the end
// of a closed session at once, not when the device is removed) and stop the message layer.
asio::awaitable<void> end_session(SessionCore& core, DisconnectReason reason, const DisconnectCallbackFn& callback) {
  core.heartbeat_lost = true;
  core.state.update([](SessionState& s) { s.reset(); });
  if (callback) callback(reason);
  if (auto streams = core.streams()) co_await streams->end_all();
  (void)co_await core.messages.shutdown();  // a closed channel is no error here
}

}  // namespace

asio::awaitable<void> heartbeat_task(std::shared_ptr<SessionCore> core, std::uint32_t session_id,
                                     std::uint16_t interval_ms, std::uint64_t generation,
                                     DisconnectCallbackFn callback, rt::CancellationToken stop) {
  const std::chrono::milliseconds interval(interval_ms);
  const auto stopped = [&] { return core->heartbeat_stop || core->heartbeat_generation != generation; };
  HeartbeatCounter counter;
  while (!stopped()) {
    counter.consume_reset(core->failure_reset, false);
    auto frame = build_heartbeat_request(session_id, 0, rt::utc_now_us());
    if (!frame) {
      log::error(kDeviceTarget, "Failed to build heartbeat: {}", frame.error().debug());
      continue;
    }
    // The heartbeat's own time-out is its interval: a silent device is found within count x interval.
    // Named before the co_await: GCC 12 mishandles temporaries inside a co_await expression.
    auto timed = rt::with_timeout(interval, core->messages.request_response(*frame));
    auto r = co_await std::move(timed);
    // Stopped or replaced while the request was out: nothing was lost, and this cycle is not the session's.
    if (stopped()) break;
    const std::uint32_t shown = effective_timeout_count(core->session_timeout_count);
    HeartbeatCounter::Cycle cycle;
    if (!r) {
      cycle = counter.record(HeartbeatOutcome::elapsed(), shown);
    } else if (!*r) {
      cycle = counter.record(HeartbeatOutcome::failed(r->error()), shown);
    } else {
      cycle = counter.record(HeartbeatOutcome::replied((*r)->payload.view()), shown);
    }
    if (cycle.end) {
      co_await end_session(*core, *cycle.end, callback);
      break;
    }
    counter.consume_reset(core->failure_reset, true);
    if (auto lost = counter.check_threshold(core->session_timeout_count)) {
      co_await end_session(*core, *lost, callback);
      break;
    }
    // A failed cycle is followed by the next heartbeat at once.
    if (cycle.success) (void)co_await rt::select_biased(stop.on_cancelled(), rt::on_sleep(interval));
  }
  log::debug(kDeviceTarget, "Heartbeat task stopped");
}

}  // namespace zarn::client::detail
