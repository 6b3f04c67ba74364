#include <gtest/gtest.h>

#include <limits>

#include "zarn/client/time_sync.hpp"

namespace zarn::client {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(TimeSyncArithmetic, Drift) {
  struct Case {
    SyncStamps s;
    std::int64_t drift;
  };
  const Case cases[] = {
      {{100, 1000, 1001, 106}, -897},
      {{1000, 1000, 1000, 1000}, 0},
      {{1000, 500, 501, 1002}, 500},            // device 500 us behind: drift corrects it forward
      {{0, 0, 1, 0}, 0},                        // -1 / -2 truncates toward zero
      {{0, 0, 3, 0}, -1},
      {{10, 0, 0, 0}, 5},                       // stamps earlier than T1 wrap into negative sums
      {{0, 1ull << 63, 0, 0}, 1ll << 62},       // the sum read as i64 min
  };
  for (const auto& c : cases) EXPECT_EQ(time_sync_drift(c.s), c.drift) << c.s.t1 << " " << c.s.t2;
}

TEST(TimeSyncArithmetic, OffsetSaturatesAtTheLimits) {
  EXPECT_EQ(cumulative_offset(0, -897), -897);
  EXPECT_EQ(cumulative_offset(9'223'372'036'854'775'000, 1'000), kMax);
  EXPECT_EQ(cumulative_offset(kMin + 10, -11), kMin);
  EXPECT_EQ(cumulative_offset(kMax, kMin), -1);
}

TEST(TimeSyncArithmetic, ClockJumpGuard) {
  EXPECT_EQ(clock_jump(1'000'000, 1'080'000, 20'000), ClientError::clock_jump(80'000, 20'000));
  EXPECT_EQ(clock_jump(1'000'000, 1'070'000, 20'000), std::nullopt);  // exactly the limit passes
  EXPECT_EQ(clock_jump(1'000'000, 1'070'001, 20'000), ClientError::clock_jump(70'001, 20'000));
  // The wall clock stepped back during the probe: a small step passes, a large one does not.
  EXPECT_EQ(clock_jump(1'000'000, 997'500, 100), std::nullopt);
  EXPECT_EQ(clock_jump(1'000'000, 900'000, 100), ClientError::clock_jump(-100'000, 100));
  EXPECT_EQ(ClientError::clock_jump(-2'500, 100).to_string(),
            "Client wall clock jumped during sync: utc_delta=-2500us, mono_delta=100us");
}

}  // namespace
}  // namespace zarn::client
