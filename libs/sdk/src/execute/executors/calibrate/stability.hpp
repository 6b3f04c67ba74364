#pragma once
// A sliding window over the most recent frames of fingertip positions: the hand holds still when the largest
// per-coordinate variance of a full window is at most the threshold. The hold test and the movement test of the
// hand-model calibration are two settings of it.
//
//   auto hold = stability_window_new(HOLD_STABILITY);
//   bool stable = stability_window_push(hold, fingertip_positions(frame));
//   hold.last_variance;   // kNoVariance until the window is full

#include <array>
#include <cstddef>
#include <deque>
#include <limits>
#include <vector>

#include "zarn/core/schemas/emf_imu.hpp"

namespace zarn::sdk::calibrate {

// x, y, z of every pose of one frame, in list order, in metres.
using StabilityFrame = std::vector<std::array<double, 3>>;

// The largest finite double: the window has no result (not full, or its frames do not compare).
inline constexpr double kNoVariance = std::numeric_limits<double>::max();

struct StabilityConfig {
  std::size_t window = 0;  // frames
  double threshold = 0;    // square metres
};

// Holding a pose: stable when the window is full and the variance is at most the threshold.
inline constexpr StabilityConfig HOLD_STABILITY{.window = 20, .threshold = 0.0002};
// Leaving the previous pose: moved when the window is full and the variance is above the threshold.
inline constexpr StabilityConfig MOVEMENT_STABILITY{.window = 10, .threshold = 0.00002};

struct StabilityWindow {
  std::deque<StabilityFrame> frames{};  // oldest first
  std::size_t window = 0;
  double threshold = 0;
  double last_variance = kNoVariance;
};

StabilityWindow stability_window_new(StabilityConfig config);

// The frame's positions converted to double precision.
StabilityFrame fingertip_positions(const core::schemas::EmfPoseArray& frame);

// Adds the frame (dropping the oldest beyond the window's length), sets `last_variance` and tells whether the
// window is full and its variance at most the threshold. Frames of different point counts warn and give no result.
bool stability_window_push(StabilityWindow& window, StabilityFrame positions);

void stability_window_reset(StabilityWindow& window);

}  // namespace zarn::sdk::calibrate
