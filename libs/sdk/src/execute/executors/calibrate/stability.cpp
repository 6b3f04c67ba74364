/*
 * Keeps a bounded queue of fingertip frames and reduces it to the largest variance of any single
 * coordinate. Frames are converted with fingertip_positions and pushed; each push recomputes the
 * variance from the whole queue, stores it and compares it with the threshold. While there is no
 * result the stored value is kNoVariance, which lies above both configured thresholds.
 */
#include "execute/executors/calibrate/stability.hpp"

#include <cmath>

#include <fmt/ranges.h>

#include "zarn/runtime/log.hpp"

namespace zarn::sdk::calibrate {
namespace {

constexpr std::string_view kStabilityTarget = "zarn_sdk::execute::executors::calibrate::stability";

// The largest population variance over every point and coordinate; NaN variances are skipped, and a window
// with nothing but NaN has no result rather than a variance of zero.
double largest_variance(const std::deque<StabilityFrame>& frames, std::size_t points) {
  // The caller guarantees at least one frame and `points` entries in each, as the indexing below
  // is unchecked.
  const double n = static_cast<double>(frames.size());
  double largest = kNoVariance;
  bool any = false;
  for (std::size_t i = 0; i < points; ++i) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      double sum = 0;
      for (const auto& f : frames) sum += f[i][axis];
      const double mean = sum / n;
      double squares = 0;
      for (const auto& f : frames) squares += (f[i][axis] - mean) * (f[i][axis] - mean);
      // If a coordinate alternates between 0.00 and 0.02 m, the mean is 0.01 and the variance
      // 0.0001: still enough for HOLD_STABILITY, yet movement for MOVEMENT_STABILITY.
      const double variance = squares / n;
      if (std::isnan(variance)) continue;
      // `any` lets the first variance replace the start value, which no finite variance could
      // exceed.
      if (!any || variance > largest) largest = variance;
      any = true;
    }
  }
  return largest;
}

}  // namespace

StabilityWindow stability_window_new(StabilityConfig config) {
  StabilityWindow w;
  w.window = config.window;
  w.threshold = config.threshold;
  return w;
}

StabilityFrame fingertip_positions(const core::schemas::EmfPoseArray& frame) {
  StabilityFrame out;
  out.reserve(frame.poses.size());
  for (const auto& p : frame.poses) out.push_back({p.pose.position[0], p.pose.position[1], p.pose.position[2]});
  return out;
}

bool stability_window_push(StabilityWindow& window, StabilityFrame positions) {
  window.frames.push_back(std::move(positions));
  while (window.frames.size() > window.window) window.frames.pop_front();
  // The empty test covers a window length of 0, where back() below would have no frame.
  if (window.frames.size() < window.window || window.frames.empty()) {
    window.last_variance = kNoVariance;
    return false;
  }
  const std::size_t points = window.frames.back().size();
  double result = kNoVariance;
  if (points > 0) {
    bool consistent = true;
    // One frame of another size blocks the result until it slides out, which for a window of 20
    // takes 20 further pushes.
    for (const auto& f : window.frames) consistent = consistent && f.size() == points;
    if (consistent) {
      result = largest_variance(window.frames, points);
    } else {
      std::vector<std::size_t> sizes;
      for (const auto& f : window.frames) sizes.push_back(f.size());
      rt::log::warn(kStabilityTarget, "[stability] Inconsistent frame sizes in window: expected {} points, got {}", points,
                    sizes);
    }
  }
  window.last_variance = result;
  // False means either too much movement or no result; last_variance tells them apart.
  return result <= window.threshold;
}

// Length and threshold stay, so the window must fill up again before it can report stable.
void stability_window_reset(StabilityWindow& window) {
  window.frames.clear();
  window.last_variance = kNoVariance;
}

}  // namespace zarn::sdk::calibrate
