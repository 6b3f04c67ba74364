// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include "device/time_sync_task.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client::detail {
namespace {

namespace log = rt::log;

// Rounds down to whole microseconds, so 1.9 us gives 1; a negative span gives 0 instead of
// wrapping to a huge unsigned value.
std::uint64_t whole_micros(rt::Duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

// Two round trips: the probe yields the four stamps, then the new cumulative offset is sent and
// acknowledged. Callers hold time_sync_lock across the whole call, because the stored offset is
// read before the second await and written after it; interleaved exchanges would lose a drift.
asio::awaitable<std::expected<TimeSyncResult, ClientError>> time_sync_locked(SessionCore& core,
                                                                             std::uint32_t session_id,
                                                                             SyncClock& clock) {
  SyncStamps s;
  s.t1 = clock.utc_now_us();
  const rt::TimePoint started = clock.monotonic_now();
  auto probe = build_time_sync_request(session_id, 0, s.t1);
  if (!probe) co_return std::unexpected(ClientError(probe.error()));
  auto reply = co_await core.messages.request_response(*probe);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->header.msg_type != msg::TIME_SYNC_RESP) {
    co_return std::unexpected(ProtocolError::unexpected_response(msg::TIME_SYNC_RESP, reply->header.msg_type));
  }
  // Taken before the body is decoded, so decoding does not count as travel time. The round trip
  // comes from the monotonic clock, which lets clock_jump expose a wall clock that moved between
  // T1 and T4.
  s.t4 = clock.utc_now_us();
  const std::uint64_t rtt = whole_micros(clock.monotonic_now() - started);

  auto body = check_reply(*reply, msg::TIME_SYNC);
  if (!body) co_return std::unexpected(body.error());
  core::PostcardReader r(*body);
  std::uint64_t t1_echo = 0;
  // The echo of T1 comes first in the body and must be read to reach T2 and T3.
  if (!r.get_u64(t1_echo) || !r.get_u64(s.t2) || !r.get_u64(s.t3)) {
    co_return std::unexpected(ProtocolError::deserialize_error());
  }

  // With T1=1000, T2=1500, T3=1510 and T4=1030 the sum is 980 and the drift -490: negative when
  // the other side's clock is ahead. A last offset of 100 then becomes -390.
  const std::int64_t drift = time_sync_drift(s);
  const std::int64_t last = core.clock_offset_us;
  const std::int64_t next = cumulative_offset(last, drift);
  log::debug(kTimeSyncTarget, "Time sync: T1={} T2={} T3={} T4={} drift={}us last={}us cumulative_offset={}us rtt={}us",
             s.t1, s.t2, s.t3, s.t4, drift, last, next, rtt);
  // The wall clock moved during the probe: the stamps cannot be trusted, so nothing is sent.
  if (auto jump = clock_jump(s.t1, s.t4, rtt)) co_return std::unexpected(*jump);

  auto set = build_time_offset_request(session_id, 0, next);
  if (!set) co_return std::unexpected(ClientError(set.error()));
  auto ack = co_await core.messages.request_response(*set);
  if (!ack) co_return std::unexpected(ack.error());
  if (auto ok = check_reply(*ack, msg::TIME_OFFSET); !ok) co_return std::unexpected(ok.error());

  // Stored only after the acknowledgement, so a failure on the way leaves the old offset as the
  // base for the next exchange.
  core.clock_offset_us = next;
  co_return TimeSyncResult{next, rtt, s.t4};
}

asio::awaitable<std::expected<TimeSyncResult, ClientError>> time_sync(std::shared_ptr<SessionCore> core,
                                                                      std::shared_ptr<SyncClock> clock) {
  const std::uint32_t session_id = core->state.read().session_id;
  if (session_id == 0) co_return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
  auto guard = co_await core->time_sync_lock.lock();
  co_return co_await time_sync_locked(*core, session_id, *clock);
}

asio::awaitable<void> auto_time_sync_task(std::shared_ptr<SessionCore> core, rt::Duration interval,
                                          rt::CancellationToken stop) {
  const auto clock = SyncClock::runtime();
  for (;;) {
    // The first exchange comes one interval after the handshake's own.
    (void)co_await rt::select_biased(stop.on_cancelled(), rt::on_sleep(interval));
    // Cancellation or the elapsed interval wakes the loop; this flag, not the cause of the wake,
    // decides whether the task ends.
    if (core->auto_time_sync_stop) {
      log::debug(kDeviceTarget, "Auto time sync task stopped");
      co_return;
    }
    auto guard = co_await core->time_sync_lock.lock();
    // Read under the lock, since the session may have closed during the sleep or the wait for the
    // lock. Id 0 skips this round only; the guard is dropped before the next sleep.
    const std::uint32_t session_id = core->state.read().session_id;
    if (session_id == 0) {
      log::debug(kDeviceTarget, "auto sync skipped: session closed");
      continue;
    }
    auto r = co_await time_sync_locked(*core, session_id, *clock);
    if (r) {
      log::debug(kDeviceTarget, "auto time sync: offset={}us rtt={}us", r->offset_us, r->rtt_us);
    } else {
      log::warn(kDeviceTarget, "auto time sync failed (will retry on next tick): {}", r.error().to_string());
    }
  }
}

}  // namespace zarn::client::detail
