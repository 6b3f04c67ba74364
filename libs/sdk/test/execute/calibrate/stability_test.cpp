// The stability window: when a window is full, its largest per-coordinate variance against the threshold, the
// warning for frames that do not compare, and the reset.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "execute/executors/calibrate/stability.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::calibrate {
namespace stability_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;

// The log target under which the window reports frames that do not compare.
constexpr std::string_view kStabilityTarget = "zarn_sdk::execute::executors::calibrate::stability";
constexpr double kNaN64 = std::numeric_limits<double>::quiet_NaN();

// Five fingertips at rest, the index tip moved along x.
core::schemas::EmfPoseArray frame_with_index_x(float x, std::size_t poses = 5) {
  // Only the index tip's x depends on the argument, so the other coordinates have no variance and
  // the largest one is that of x. The frame needs at least two poses, since index 1 is written
  // without a check.
  core::schemas::EmfPoseArray frame;
  frame.poses.resize(poses);
  for (std::size_t i = 0; i < poses; ++i) frame.poses[i].pose.position = {0.01f * static_cast<float>(i), 0.1f, -0.2f};
  frame.poses[1].pose.position[0] = x;
  return frame;
}

TEST(StabilityWindow, NeedsAFullWindowThenCompares) {
  auto w = stability_window_new(HOLD_STABILITY);
  EXPECT_EQ(w.window, 20u);
  // The frames are identical and would have no variance, so a false result here can only come from
  // the window not being full.
  for (int i = 0; i < 19; ++i) {
    EXPECT_FALSE(stability_window_push(w, fingertip_positions(frame_with_index_x(0.05f)))) << i;
    // The largest double stands for no variance yet. It lies above any real threshold, so an
    // unfilled window cannot look stable.
    EXPECT_EQ(w.last_variance, std::numeric_limits<double>::max()) << i;
  }
  EXPECT_TRUE(stability_window_push(w, fingertip_positions(frame_with_index_x(0.05f))));
  EXPECT_EQ(w.last_variance, 0);
  EXPECT_EQ(w.frames.size(), 20u);

  stability_window_reset(w);
  EXPECT_EQ(w.last_variance, kNoVariance);
  EXPECT_TRUE(w.frames.empty());
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(stability_window_push(w, fingertip_positions(frame_with_index_x(0.05f))));
  EXPECT_TRUE(stability_window_push(w, fingertip_positions(frame_with_index_x(0.05f)))) << "N new frames after a reset";
}

TEST(StabilityWindow, AlternatingFingertipAgainstBothThresholds) {
  struct Case {
    const char* what;
    StabilityConfig config;
    float step;
    // Half the frames sit at each end, step / 2 from the mean. A step of 0.03 gives 0.015^2 =
    // 0.000225 and 0.028 gives 0.000196, so the two hold cases close in on the threshold from both
    // sides.
    double variance;  // (step / 2)^2
    bool push_result;
  };
  const Case cases[] = {
      {"hold: 0.03 m is not stable", HOLD_STABILITY, 0.03f, 0.000225, false},
      {"hold: 0.028 m is stable", HOLD_STABILITY, 0.028f, 0.000196, true},
      {"movement: 0.01 m has moved", MOVEMENT_STABILITY, 0.01f, 0.000025, false},
      {"movement: 0.008 m has not", MOVEMENT_STABILITY, 0.008f, 0.000016, true},
  };
  for (const auto& c : cases) {
    auto w = stability_window_new(c.config);
    bool last = false;
    // Pushes exactly one window of frames, so the value kept is the result of the push that fills
    // it.
    for (std::size_t i = 0; i < c.config.window; ++i) {
      last = stability_window_push(w, fingertip_positions(frame_with_index_x(0.1f + (i % 2 ? c.step : 0.0f))));
    }
    EXPECT_NEAR(w.last_variance, c.variance, 1e-9) << c.what;
    EXPECT_EQ(last, c.push_result) << c.what;
  }
}

TEST(StabilityWindow, TheOldestFrameLeavesAFullWindow) {
  auto w = stability_window_new(MOVEMENT_STABILITY);
  stability_window_push(w, fingertip_positions(frame_with_index_x(0.2f)));
  // One frame at 0.2 and nine at 0.1 fill the window of ten. The mean is 0.11 and the variance
  // 0.0009, well over the threshold.
  for (int i = 0; i < 9; ++i) stability_window_push(w, fingertip_positions(frame_with_index_x(0.1f)));
  EXPECT_GT(w.last_variance, w.threshold);
  // The eleventh frame pushes out the one at 0.2, leaving ten equal frames.
  EXPECT_TRUE(stability_window_push(w, fingertip_positions(frame_with_index_x(0.1f))));
  EXPECT_EQ(w.last_variance, 0);
}

TEST(StabilityWindow, FramesOfAnotherSizeWarnWhileInTheWindow) {
  auto w = stability_window_new({.window = 3, .threshold = 0.0002});
  log::Capture cap;
  stability_window_push(w, fingertip_positions(frame_with_index_x(0.1f)));
  stability_window_push(w, fingertip_positions(frame_with_index_x(0.1f)));
  // The expected size is that of the newest frame, not the oldest: [5, 5, 4] asks for 4 and [4, 5,
  // 5] asks for 5. The short frame moves towards the front until it drops out, so it warns three
  // times.
  const char* want[] = {
      "[stability] Inconsistent frame sizes in window: expected 4 points, got [5, 5, 4]",
      "[stability] Inconsistent frame sizes in window: expected 5 points, got [5, 4, 5]",
      "[stability] Inconsistent frame sizes in window: expected 5 points, got [4, 5, 5]",
  };
  EXPECT_FALSE(stability_window_push(w, fingertip_positions(frame_with_index_x(0.1f, 4))));
  EXPECT_FALSE(stability_window_push(w, fingertip_positions(frame_with_index_x(0.1f))));
  EXPECT_FALSE(stability_window_push(w, fingertip_positions(frame_with_index_x(0.1f))));
  // Frames that cannot be compared leave no variance behind, so an older value is not mistaken for
  // a current one.
  EXPECT_EQ(w.last_variance, kNoVariance);
  std::vector<std::string> warnings;
  for (const auto& r : cap.records()) {
    if (r.target == kStabilityTarget && r.level == log::Level::Warn) warnings.push_back(r.message);
  }
  EXPECT_EQ(warnings, std::vector<std::string>(std::begin(want), std::end(want)));

  cap.clear();
  EXPECT_TRUE(stability_window_push(w, fingertip_positions(frame_with_index_x(0.1f)))) << "the short frame has left";
  EXPECT_EQ(cap.count(log::Level::Warn, kStabilityTarget, "Inconsistent"), 0u);
}

TEST(StabilityWindow, NaNVariancesAreSkippedButAllNaNIsNotStable) {
  auto w = stability_window_new({.window = 2, .threshold = 0.0002});
  // The first point is NaN in both frames and is skipped. The second moves from 0 to 0.01 along x,
  // which is 0.005 either side of the mean, so the variance is 0.000025.
  stability_window_push(w, {{kNaN64, kNaN64, kNaN64}, {0, 0, 0}});
  EXPECT_TRUE(stability_window_push(w, {{kNaN64, kNaN64, kNaN64}, {0.01, 0, 0}}));
  EXPECT_NEAR(w.last_variance, 0.000025, 1e-12) << "the finite point decides";

  stability_window_reset(w);
  stability_window_push(w, {{kNaN64, kNaN64, kNaN64}});
  // With no finite variance at all there is nothing to compare, and the window must not count as
  // stable by default.
  EXPECT_FALSE(stability_window_push(w, {{kNaN64, kNaN64, kNaN64}}));
  EXPECT_EQ(w.last_variance, kNoVariance);

  stability_window_reset(w);
  // Two empty frames have the same size, so this case gives neither a variance nor the warning
  // about sizes.
  stability_window_push(w, {});
  log::Capture cap;
  EXPECT_FALSE(stability_window_push(w, {})) << "frames without points";
  EXPECT_EQ(w.last_variance, kNoVariance);
  EXPECT_TRUE(cap.records().empty());
}

}  // namespace
}  // namespace stability_test
}  // namespace zarn::sdk::calibrate
