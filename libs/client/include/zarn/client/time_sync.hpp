#pragma once
// Time synchronisation with a device: one probe measures how far the device clock is from host UTC,
// the corrected cumulative offset is sent to the device and kept on the host.
//
//   SyncStamps s{t1, t2, t3, t4};
//   std::int64_t drift = time_sync_drift(s);                 // T1=100 T2=1000 T3=1001 T4=106: -897
//   std::int64_t next = cumulative_offset(last, drift);      // saturates at the i64 limits
//   if (auto jump = clock_jump(s.t1, s.t4, rtt_us)) ...ClockJump: the wall clock moved, nothing is sent...

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "zarn/client/error.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client {

struct TimeSyncResult {
  std::int64_t offset_us = 0;      // the new cumulative offset
  std::uint64_t rtt_us = 0;        // round trip on the monotonic clock
  std::uint64_t synced_at_us = 0;  // host UTC when the probe's reply came

  friend bool operator==(const TimeSyncResult&, const TimeSyncResult&) = default;
};

// T1 host send, T2 device receive, T3 device send (device clock), T4 host receive; microseconds.
struct SyncStamps {
  std::uint64_t t1 = 0;
  std::uint64_t t2 = 0;
  std::uint64_t t3 = 0;
  std::uint64_t t4 = 0;
};

// How far the wall clock may move apart from the monotonic clock during one probe.
inline constexpr std::int64_t kClockJumpLimitUs = 50'000;

// (T2 + T3 - T1 - T4) / -2 in wrapping 64-bit arithmetic, truncating toward zero.
std::int64_t time_sync_drift(const SyncStamps& s);
// last + drift, saturating at the signed 64-bit limits.
std::int64_t cumulative_offset(std::int64_t last, std::int64_t drift);
// ClockJump {T4 - T1, rtt} when |(T4 - T1) - rtt| exceeds the limit; exactly the limit passes.
std::optional<ClientError> clock_jump(std::uint64_t t1, std::uint64_t t4, std::uint64_t rtt_us);

// Where an exchange reads its clocks: the calling thread's runtime clock unless a test scripts them.
class SyncClock {
 public:
  virtual ~SyncClock() = default;
  virtual std::uint64_t utc_now_us() = 0;
  virtual rt::TimePoint monotonic_now() = 0;

  // rt::utc_now_us() and rt::clock().now() of the thread that asks.
  static std::shared_ptr<SyncClock> runtime();
};

}  // namespace zarn::client
