#pragma once
// What the pose constraints measure on one frame, and how a measured value meets its range: shared by the check
// and the diagnostic metrics so that both judge a frame alike. Finger indices must be in range.

#include <array>
#include <cstddef>
#include <optional>

#include "algorithms/rotation.hpp"
#include "execute/executors/calibrate/poses.hpp"

namespace zarn::sdk::calibrate {

// Roll, pitch, yaw in degrees of a unit quaternion, from its rotation matrix R = Rz(yaw) Ry(pitch) Rx(roll); at
// pitch ±90° yaw is 0 and roll takes the whole turn. A quaternion that is not finite gives NaN for all three.
std::array<float, 3> rpy_deg(const algorithms::QuatWxyz<double>& unit);

// The finger's stored orientation in double precision, divided by its norm.
algorithms::QuatWxyz<double> finger_orientation(const core::schemas::EmfPoseArray& frame, std::size_t finger);

float fingertip_distance(const core::schemas::EmfPoseArray& frame, std::size_t a, std::size_t b);
std::array<float, 3> finger_rpy_deg(const core::schemas::EmfPoseArray& frame, std::size_t finger);
// b seen from a: conj(a) ⊗ b.
std::array<float, 3> relative_rpy_deg(const core::schemas::EmfPoseArray& frame, std::size_t a, std::size_t b);
float finger_axis_angle_deg(const core::schemas::EmfPoseArray& frame, std::size_t a, std::size_t b);
float position_value(const core::schemas::EmfPoseArray& frame, std::size_t finger, std::size_t axis);

// Whether every finger index (and the axis) of the constraint is inside a frame of `len` poses.
bool indices_valid(const FingertipDistance& c, std::size_t len);
bool indices_valid(const OrientationRpy& c, std::size_t len);
bool indices_valid(const RelativeOrientationRpy& c, std::size_t len);
bool indices_valid(const FingerAxisAngle& c, std::size_t len);
bool indices_valid(const PositionRange& c, std::size_t len);

// A fingertip distance has only an upper bound.
Range distance_range(const FingertipDistance& c);

// Not finite fails; otherwise neither below min nor above max.
bool within(float value, Range range);
// How far the value misses its range: min - v below, v - max above, 0 inside; NaN for a value that is not finite.
float range_error(float value, Range range);

// The roll, pitch and yaw ranges of an orientation constraint, roll and yaw mirrored for a right hand.
template <class C>
std::array<std::optional<Range>, 3> rpy_ranges(const C& c, bool mirror) {
  auto mirrored = [mirror](std::optional<Range> r) -> std::optional<Range> {
    if (!r || !mirror) return r;
    return Range{-r->max, -r->min};
  };
  return {mirrored(c.roll), c.pitch, mirrored(c.yaw)};
}

}  // namespace zarn::sdk::calibrate
