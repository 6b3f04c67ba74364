/*
 * Feeds the stalled-finger detector series of calls with made-up times and compares what each call
 * returns. The detector keeps its watch between calls, so the order of calls within a case matters
 * and each case starts with a new detector. Phase 4 with status 1, engaged, and a finger from 1 to
 * 4 keeps a watch going; the cases leave that state one condition at a time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/stalled_finger.hpp"

namespace zarn::doctor::opposition {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One call: phase, status, engaged, finger, milliseconds from an arbitrary clock reading, and the result.
struct Call {
  std::uint8_t phase;
  std::uint8_t status;
  bool engaged;
  std::size_t finger;
  std::int64_t at_ms;
  // Holds the finger in the one call that reports it, and stays empty before that and while the
  // same watch goes on.
  std::optional<std::size_t> expected;
};

struct Case {
  const char* name;
  std::vector<Call> calls;
};

// A default-made optional is empty, the result of a call that reports nothing.
constexpr std::optional<std::size_t> kNone;

// Each case is one run of calls on a fresh detector.
const std::vector<Case> kCases = {
    {"ten seconds on one finger report it once",
     {{4, 1, true, 2, 0, kNone}, {4, 1, true, 2, 5000, kNone}, {4, 1, true, 2, 10000, 2},
      {4, 1, true, 2, 30000, kNone}, {4, 1, true, 2, 60000, kNone}}},
    {"9.999 s are nine whole seconds",
     {{4, 1, true, 2, 0, kNone}, {4, 1, true, 2, 5000, kNone}, {4, 1, true, 2, 9999, kNone},
      {4, 1, true, 2, 10000, 2}}},
    {"another finger restarts the watch",
     {{4, 1, true, 2, 0, kNone}, {4, 1, true, 3, 8000, kNone}, {4, 1, true, 3, 17999, kNone},
      {4, 1, true, 3, 18000, 3}}},
    {"the thumb resets",
     {{4, 1, true, 2, 0, kNone}, {4, 1, true, 0, 5000, kNone}, {4, 1, true, 2, 10000, kNone},
      {4, 1, true, 2, 19999, kNone}, {4, 1, true, 2, 20000, 2}}},
    {"finger 5 resets",
     {{4, 1, true, 2, 0, kNone}, {4, 1, true, 5, 5000, kNone}, {4, 1, true, 2, 10000, kNone},
      {4, 1, true, 2, 20000, 2}}},
    {"another phase resets",
     {{4, 1, true, 2, 0, kNone}, {3, 1, true, 2, 5000, kNone}, {4, 1, true, 2, 10000, kNone},
      {4, 1, true, 2, 20000, 2}}},
    {"another status resets",
     {{4, 1, true, 2, 0, kNone}, {4, 2, true, 2, 5000, kNone}, {4, 1, true, 2, 10000, kNone},
      {4, 1, true, 2, 20000, 2}}},
    {"not engaged resets",
     {{4, 1, true, 2, 0, kNone}, {4, 1, false, 2, 5000, kNone}, {4, 1, true, 2, 10000, kNone},
      {4, 1, true, 2, 20000, 2}}},
    {"a reset after a report starts a new watch",
     {{4, 1, true, 2, 0, kNone}, {4, 1, true, 2, 10000, 2}, {5, 0, true, 2, 11000, kNone},
      {4, 1, true, 2, 12000, kNone}, {4, 1, true, 2, 22000, 2}}},
    {"a reading before the watch began counts as none elapsed",
     {{4, 1, true, 2, 20000, kNone}, {4, 1, true, 2, 0, kNone}, {4, 1, true, 2, 29999, kNone},
      {4, 1, true, 2, 30000, 2}}},
    {"never armed outside the approach", {{0, 0, false, 2, 0, kNone}, {0, 0, false, 2, 60000, kNone}}},
};

TEST(StalledFinger, ReportsAFingerWatchedForTenWholeSeconds) {
  // One base time serves all cases, since only differences between the times of a case count.
  const Clock::time_point t0 = Clock::now();
  for (const Case& c : kCases) {
    StalledFingerDetector detector;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const Call& k = c.calls[i];
      // In the case with another finger the watch restarts at 8000, so 17999 is 9999 ms in and
      // silent, and 18000 reports finger 3. A call that resets starts no watch itself: after the
      // thumb at 5000 the watch begins at 10000 and reports at 20000. A reading earlier than the
      // start leaves the start alone: with 20000 kept, 29999 is silent, whereas a start moved back
      // to 0 would have reported.
      EXPECT_EQ(update_stalled_finger(detector, k.phase, k.status, k.engaged, k.finger, t0 + std::chrono::milliseconds(k.at_ms)), k.expected)
          << c.name << ", call " << i;
    }
  }
}

TEST(StalledFinger, AResetClearsTheWatch) {
  StalledFingerDetector detector;
  const Clock::time_point t0 = Clock::now();
  update_stalled_finger(detector, 4, 1, true, 2, t0);
  EXPECT_TRUE(detector.watching);
  EXPECT_EQ(detector.since, t0);
  // Finger 0 ends the watch, and the start time is emptied along with the flag, so no old start
  // can carry over into the next watch.
  update_stalled_finger(detector, 4, 1, true, 0, t0 + 1s);
  EXPECT_FALSE(detector.watching);
  EXPECT_FALSE(detector.since);
}

}  // namespace
}  // namespace zarn::doctor::opposition
