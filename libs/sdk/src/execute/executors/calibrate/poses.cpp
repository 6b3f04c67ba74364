/*
 * Decides whether one frame of fingertip poses satisfies a list of constraints.
 * check_pose_constraints visits each variant, and overload resolution picks the check for the type
 * it holds. That check rejects indices the frame cannot serve, measures through the pose_geometry
 * helpers and compares the value with its range. The first miss logs at debug level and ends the
 * evaluation, so later constraints are not measured.
 */
#include "execute/executors/calibrate/poses.hpp"

#include "execute/executors/calibrate/pose_geometry.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::calibrate {
namespace {

namespace log = rt::log;
using core::schemas::EmfPoseArray;

constexpr std::string_view kPosesTarget = "zarn_sdk::execute::executors::calibrate::poses";
// Same order as the angle and range arrays in the checks below, because one loop index reads all
// three.
constexpr std::array<std::string_view, 3> kRpyNames = {"roll", "pitch", "yaw"};

// The unnamed bool keeps the signature uniform, so that one generic visitor can call every
// overload.
bool check(const FingertipDistance& c, const EmfPoseArray& frame, bool) {
  const std::size_t len = frame.poses.size();
  // Must come before the measurement: with four poses in the frame, b = 4 fails here.
  if (!indices_valid(c, len)) {
    log::debug(kPosesTarget, "FingertipDistance: finger index out of range (a={}, b={}, len={})", c.a, c.b, len);
    return false;
  }
  const float dist = fingertip_distance(frame, c.a, c.b);
  // With max = 0.05, a distance of 0.05 passes and 0.051 fails. A NaN distance also falls through
  // to the log.
  if (within(dist, distance_range(c))) return true;
  log::debug(kPosesTarget, "FingertipDistance failed: fingers ({}, {}) dist={:.4f}m > max={:.4f}m", c.a, c.b, dist, c.max);
  return false;
}

bool check(const OrientationRpy& c, const EmfPoseArray& frame, bool mirror) {
  const std::size_t len = frame.poses.size();
  // Computed once, since mirroring depends on the constraint and not on the finger. For a right
  // hand a yaw range of [-30, 50] becomes [-50, 30].
  const auto ranges = rpy_ranges(c, mirror);
  for (std::size_t finger : c.fingers) {
    // Tested finger by finger: with fingers {1, 2, 3, 4} and three poses, 1 and 2 are measured
    // before 3 fails. An empty list passes.
    if (finger >= len) {
      log::debug(kPosesTarget, "OrientationRpy: finger index out of range (finger={}, len={})", finger, len);
      return false;
    }
    const auto rpy = finger_rpy_deg(frame, finger);
    for (std::size_t i = 0; i < 3; ++i) {
      // An absent range leaves its angle unrestricted.
      if (!ranges[i] || within(rpy[i], *ranges[i])) continue;
      log::debug(kPosesTarget, "OrientationRpy failed: finger {} {}={:.1f} not in [{:.1f}, {:.1f}]", finger, kRpyNames[i],
                 rpy[i], ranges[i]->min, ranges[i]->max);
      return false;
    }
  }
  return true;
}

bool check(const RelativeOrientationRpy& c, const EmfPoseArray& frame, bool mirror) {
  const std::size_t len = frame.poses.size();
  if (!indices_valid(c, len)) {
    log::debug(kPosesTarget, "RelativeOrientationRpy: finger index out of range (a={}, b={}, len={})", c.a, c.b, len);
    return false;
  }
  const auto ranges = rpy_ranges(c, mirror);
  // The order matters: a is the reference, so swapping a and b gives other angles.
  const auto rpy = relative_rpy_deg(frame, c.a, c.b);
  for (std::size_t i = 0; i < 3; ++i) {
    if (!ranges[i] || within(rpy[i], *ranges[i])) continue;
    log::debug(kPosesTarget, "RelativeOrientationRpy failed: ({}->{}) {}={:.1f} not in [{:.1f}, {:.1f}]", c.a, c.b,
               kRpyNames[i], rpy[i], ranges[i]->min, ranges[i]->max);
    return false;
  }
  return true;
}

bool check(const FingerAxisAngle& c, const EmfPoseArray& frame, bool) {
  const std::size_t len = frame.poses.size();
  if (!indices_valid(c, len)) {
    log::debug(kPosesTarget, "FingerAxisAngle: finger index out of range (a={}, b={}, len={})", c.a, c.b, len);
    return false;
  }
  const float angle = finger_axis_angle_deg(frame, c.a, c.b);
  if (within(angle, {c.min, c.max})) return true;
  log::debug(kPosesTarget, "FingerAxisAngle failed: ({}->{}) angle={:.1f} not in [{:.1f}, {:.1f}]", c.a, c.b, angle, c.min,
             c.max);
  return false;
}

bool check(const PositionRange& c, const EmfPoseArray& frame, bool) {
  const std::size_t len = frame.poses.size();
  if (!indices_valid(c, len)) {
    log::debug(kPosesTarget, "PositionRange: index out of range (finger={}, axis={}, len={})", c.finger, c.axis, len);
    return false;
  }
  const float val = position_value(frame, c.finger, c.axis);
  if (within(val, {c.min, c.max})) return true;
  log::debug(kPosesTarget, "PositionRange failed: finger {} axis {} val={:.4f} not in [{:.4f}, {:.4f}]", c.finger, c.axis,
             val, c.min, c.max);
  return false;
}

}  // namespace

std::string_view finger_name(std::size_t index) {
  constexpr std::array<std::string_view, 5> kNames = {"thumb", "index", "middle", "ring", "pinky"};
  // The returned view points at a string literal, so it outlives the local array.
  return index < kNames.size() ? kNames[index] : "unknown";
}

bool check_pose_constraints(std::span<const PoseConstraint> constraints, const EmfPoseArray& frame, bool mirror) {
  for (const auto& constraint : constraints) {
    if (!std::visit([&](const auto& c) { return check(c, frame, mirror); }, constraint)) return false;
  }
  return true;
}

}  // namespace zarn::sdk::calibrate
