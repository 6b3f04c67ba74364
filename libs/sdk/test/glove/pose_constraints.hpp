#pragma once
// A test fixture: the hand-model calibration's pose constraints and stability windows as the tests of the simulated
// wearer need them, on one frame of `emf_poses` each. Only the constraint kinds the collected poses use.

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn/core/schemas/emf_imu.hpp"

namespace zarn::sdk::test {

struct Range {
  float min = 0;
  float max = 0;
};

struct FingertipDistance {
  float max = 0;  // metres
  std::size_t a = 0, b = 0;
};

// Degrees; the ranges of a left hand.
struct OrientationRpy {
  std::optional<Range> roll, pitch, yaw;
  std::vector<std::size_t> fingers;
};

using PoseConstraint = std::variant<FingertipDistance, OrientationRpy>;

// The constraints of the poses the calibration collects; empty for another name.
inline std::vector<PoseConstraint> pose_constraints(std::string_view pose) {
  const std::vector<std::size_t> four = {1, 2, 3, 4};
  if (pose == "pinch_index") return {FingertipDistance{0.05f, 0, 1}};
  if (pose == "pinch_middle") return {FingertipDistance{0.05f, 0, 2}};
  if (pose == "pinch_ring") return {FingertipDistance{0.05f, 0, 3}};
  if (pose == "pinch_pinky") return {FingertipDistance{0.05f, 0, 4}};
  if (pose == "four_finger_bend_90") return {OrientationRpy{Range{-135, -45}, Range{-38, 50}, Range{-35, 40}, four}};
  if (pose == "flat_open") return {OrientationRpy{Range{-40, 35}, Range{-30, 40}, Range{-30, 50}, four}};
  return {};
}

// Roll, pitch and yaw (degrees) of a unit quaternion, R = Rz(yaw) Ry(pitch) Rx(roll).
inline std::array<float, 3> roll_pitch_yaw(const core::schemas::Quaternion_for_float& q) {
  const Eigen::Matrix3d r = Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized().toRotationMatrix();
  double roll = 0, pitch = 0, yaw = 0;
  if (std::abs(r(2, 0)) < 1) {
    pitch = -std::asin(r(2, 0));
    roll = std::atan2(r(2, 1) / std::cos(pitch), r(2, 2) / std::cos(pitch));
    yaw = std::atan2(r(1, 0) / std::cos(pitch), r(0, 0) / std::cos(pitch));
  } else if (r(2, 0) <= -1) {
    roll = std::atan2(r(0, 1), r(0, 2));
    pitch = M_PI / 2;
  } else {
    roll = -std::atan2(r(0, 1), -r(0, 2));
    pitch = -M_PI / 2;
  }
  constexpr double kDeg = 57.29577951308232;
  return {static_cast<float>(roll * kDeg), static_cast<float>(pitch * kDeg), static_cast<float>(yaw * kDeg)};
}

// Why the frame does not show the pose (the first constraint that fails), or none when it does. `mirror` for a
// right hand: its roll and yaw ranges are the left hand's negated.
inline std::optional<std::string> pose_constraint_failure(const std::vector<PoseConstraint>& constraints,
                                                          const core::schemas::EmfPoseArray& frame, bool mirror) {
  const auto& poses = frame.poses;
  for (const PoseConstraint& c : constraints) {
    if (const auto* d = std::get_if<FingertipDistance>(&c)) {
      if (d->a >= poses.size() || d->b >= poses.size()) return "fingertip distance: finger index out of range";
      const auto& p = poses[d->a].pose.position;
      const auto& q = poses[d->b].pose.position;
      const float dist = std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                                   (p[2] - q[2]) * (p[2] - q[2]));
      if (dist > d->max) return "fingers (" + std::to_string(d->a) + ", " + std::to_string(d->b) + ") " + std::to_string(dist) + " m apart";
      continue;
    }
    const auto& o = std::get<OrientationRpy>(c);
    const auto side = [mirror](std::optional<Range> r, bool mirrored) {
      if (r && mirror && mirrored) r = Range{-r->max, -r->min};
      return r;
    };
    const std::optional<Range> ranges[3] = {side(o.roll, true), side(o.pitch, false), side(o.yaw, true)};
    static constexpr const char* kAxis[3] = {"roll", "pitch", "yaw"};
    for (std::size_t f : o.fingers) {
      if (f >= poses.size()) return "orientation: finger index out of range";
      const auto rpy = roll_pitch_yaw(poses[f].pose.orientation);
      for (std::size_t k = 0; k < 3; ++k) {
        if (ranges[k] && (rpy[k] < ranges[k]->min || rpy[k] > ranges[k]->max)) {
          return "finger " + std::to_string(f) + " " + kAxis[k] + "=" + std::to_string(rpy[k]) + " not in [" +
                 std::to_string(ranges[k]->min) + ", " + std::to_string(ranges[k]->max) + "]";
        }
      }
    }
  }
  return std::nullopt;
}

inline bool check_pose_constraints(const std::vector<PoseConstraint>& constraints,
                                   const core::schemas::EmfPoseArray& frame, bool mirror) {
  return !pose_constraint_failure(constraints, frame, mirror);
}

// The largest population variance of any fingertip coordinate over the last `window` frames.
struct StabilityWindow {
  StabilityWindow(std::size_t frames_in_window, double variance_threshold)
      : window(frames_in_window), threshold(variance_threshold) {}

  std::size_t window;
  double threshold;  // m²
  std::deque<std::vector<double>> frames;
  double last_variance = std::numeric_limits<double>::max();

  // Stable: the window is full and its variance is at or below the threshold.
  bool push(const core::schemas::EmfPoseArray& frame) {
    std::vector<double> points;
    for (const auto& p : frame.poses) points.insert(points.end(), p.pose.position.begin(), p.pose.position.end());
    frames.push_back(std::move(points));
    if (frames.size() > window) frames.pop_front();
    last_variance = std::numeric_limits<double>::max();
    if (frames.size() < window || frames.back().empty()) return false;
    const std::size_t n = frames.back().size();
    if (std::ranges::any_of(frames, [n](const auto& f) { return f.size() != n; })) return false;
    double worst = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double mean = 0, var = 0;
      for (const auto& f : frames) mean += f[i];
      mean /= static_cast<double>(window);
      for (const auto& f : frames) var += (f[i] - mean) * (f[i] - mean);
      var /= static_cast<double>(window);
      if (!std::isnan(var)) worst = std::max(worst, var);
    }
    last_variance = worst;
    return worst <= threshold;
  }
};

}  // namespace zarn::sdk::test
