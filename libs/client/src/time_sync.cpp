#include "zarn/client/time_sync.hpp"

#include <limits>

namespace zarn::client {

std::int64_t time_sync_drift(const SyncStamps& s) {
  // Wrapping sum on the unsigned values, then read as signed: the stamps are taken as i64 as they stand.
  const auto sum = static_cast<std::int64_t>(s.t2 + s.t3 - s.t1 - s.t4);
  return sum / -2;
}

std::int64_t cumulative_offset(std::int64_t last, std::int64_t drift) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(last, drift, &out)) {
    return drift > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::optional<ClientError> clock_jump(std::uint64_t t1, std::uint64_t t4, std::uint64_t rtt_us) {
  const auto utc_delta = static_cast<std::int64_t>(t4 - t1);
  const auto rtt = static_cast<std::int64_t>(rtt_us);
  // In 128 bits, so that no pair of stamps can overflow the comparison.
  const __int128 gap = static_cast<__int128>(utc_delta) - rtt;
  if (gap > kClockJumpLimitUs || gap < -kClockJumpLimitUs) return ClientError::clock_jump(utc_delta, rtt);
  return std::nullopt;
}

namespace {

class RuntimeSyncClock final : public SyncClock {
 public:
  std::uint64_t utc_now_us() override { return rt::utc_now_us(); }
  rt::TimePoint monotonic_now() override { return rt::clock().now(); }
};

}  // namespace

std::shared_ptr<SyncClock> SyncClock::runtime() {
  static const auto clock = std::make_shared<RuntimeSyncClock>();
  return clock;
}

}  // namespace zarn::client
