#pragma once
// The hand poses of the hand-model calibration and the geometric constraints that tell whether one frame of EMF
// fingertip poses shows the requested pose. Pure computation on one frame, no state.
//
//   const auto& pose = CALIBRATION_POSES[2];                          // pinch_index
//   bool ok = check_pose_constraints(pose.constraints, frame, mirror);  // mirror: a right hand
//   event = pose_diag_metrics(std::move(event), pose.constraints, frame, mirror);
//
// Bounds are those of a left hand; for a right hand roll and yaw ranges are mirrored ([min, max] becomes
// [-max, -min]). Measured values are never mirrored. A measured value that is not finite (a frame with NaN
// positions, a zero or NaN quaternion) fails its constraint: a bare "not below min, not above max" would let
// NaN pass.

#include <array>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/sdk/execute/typed_value.hpp"

namespace zarn::sdk::calibrate {

// Pose list indices: 0 thumb, 1 index, 2 middle, 3 ring, 4 pinky; any other index reads "unknown".
std::string_view finger_name(std::size_t index);

// Inclusive at both ends; degrees for angles, metres for lengths.
struct Range {
  float min = 0;
  float max = 0;
};

// The finger indices an orientation constraint lists: at most one per finger of the hand.
class FingerList {
 public:
  static constexpr std::size_t kCapacity = 5;

  constexpr FingerList() = default;
  constexpr FingerList(std::initializer_list<std::size_t> fingers) {
    if (fingers.size() > kCapacity) std::abort();  // in a constant expression: a compile error
    for (std::size_t f : fingers) items_[count_++] = f;
  }

  constexpr const std::size_t* begin() const { return items_.data(); }
  constexpr const std::size_t* end() const { return items_.data() + count_; }
  constexpr std::size_t size() const { return count_; }
  constexpr bool empty() const { return count_ == 0; }
  constexpr std::size_t front() const { return items_[0]; }

 private:
  std::array<std::size_t, kCapacity> items_{};
  std::size_t count_ = 0;
};

// Fails when the distance of the two fingertips is above `max` (metres).
struct FingertipDistance {
  float max = 0;
  std::size_t a = 0;
  std::size_t b = 0;
};

// Roll, pitch and yaw of each listed finger; every present range must hold.
struct OrientationRpy {
  std::optional<Range> roll = std::nullopt;
  std::optional<Range> pitch = std::nullopt;
  std::optional<Range> yaw = std::nullopt;
  FingerList fingers;
};

// Roll, pitch and yaw of finger b seen from finger a.
struct RelativeOrientationRpy {
  std::optional<Range> roll = std::nullopt;
  std::optional<Range> pitch = std::nullopt;
  std::optional<Range> yaw = std::nullopt;
  std::size_t a = 0;
  std::size_t b = 0;
};

// The angle between the two fingers' axes (their z axes), in degrees.
struct FingerAxisAngle {
  float min = 0;
  float max = 0;
  std::size_t a = 0;
  std::size_t b = 0;
};

// One coordinate of a fingertip position: axis 0 x, 1 y, 2 z (metres).
struct PositionRange {
  float min = 0;
  float max = 0;
  std::size_t finger = 0;
  std::size_t axis = 0;
};

using PoseConstraint =
    std::variant<FingertipDistance, OrientationRpy, RelativeOrientationRpy, FingerAxisAngle, PositionRange>;

struct CalibrationPose {
  std::string_view name;
  std::string_view description;
  std::span<const PoseConstraint> constraints;
};

namespace detail {
inline constexpr PoseConstraint kThumbToIndexDip[] = {
    FingertipDistance{.max = 0.055f, .a = 0, .b = 1},
    FingerAxisAngle{.min = 50, .max = 95, .a = 0, .b = 1},
};
inline constexpr PoseConstraint kIndexToThumbEmf[] = {FingertipDistance{.max = 0.04f, .a = 0, .b = 1}};
inline constexpr PoseConstraint kPinchIndex[] = {FingertipDistance{.max = 0.05f, .a = 0, .b = 1}};
inline constexpr PoseConstraint kPinchMiddle[] = {FingertipDistance{.max = 0.05f, .a = 0, .b = 2}};
inline constexpr PoseConstraint kPinchRing[] = {FingertipDistance{.max = 0.05f, .a = 0, .b = 3}};
inline constexpr PoseConstraint kPinchPinky[] = {FingertipDistance{.max = 0.05f, .a = 0, .b = 4}};
inline constexpr PoseConstraint kFourFingerBend90[] = {OrientationRpy{
    .roll = Range{-135, -45}, .pitch = Range{-38, 50}, .yaw = Range{-35, 40}, .fingers = {1, 2, 3, 4}}};
inline constexpr PoseConstraint kFlatOpen[] = {OrientationRpy{
    .roll = Range{-40, 35}, .pitch = Range{-30, 40}, .yaw = Range{-30, 50}, .fingers = {1, 2, 3, 4}}};
}  // namespace detail

// Every pose the SDK knows, in this order; the calibration collects those its fitting library asks for.
inline constexpr std::array<CalibrationPose, 8> CALIBRATION_POSES = {{
    {"thumb_to_index_dip", "Thumb vertically pressing index finger DIP base", detail::kThumbToIndexDip},
    {"index_to_thumb_emf", "Index finger vertically pointing to thumb EMF side", detail::kIndexToThumbEmf},
    {"pinch_index", "Index fingertip pinching thumb", detail::kPinchIndex},
    {"pinch_middle", "Middle fingertip pinching thumb", detail::kPinchMiddle},
    {"pinch_ring", "Ring fingertip pinching thumb", detail::kPinchRing},
    {"pinch_pinky", "Pinky fingertip pinching thumb", detail::kPinchPinky},
    {"four_finger_bend_90", "Four fingers bent 90 degrees", detail::kFourFingerBend90},
    {"flat_open", "Fingers together, hand flat", detail::kFlatOpen},
}};

// True when every constraint holds (an empty list holds). Stops at the first failure and logs it at DEBUG.
bool check_pose_constraints(std::span<const PoseConstraint> constraints, const core::schemas::EmfPoseArray& frame,
                            bool mirror);

// The event with the diagnostic fields of every constraint whose indices are in range: flat "diag_*" values with
// their ranges and errors, and "diag_metrics_json" when at least one metric entry exists.
TypedFieldMap pose_diag_metrics(TypedFieldMap event, std::span<const PoseConstraint> constraints,
                                const core::schemas::EmfPoseArray& frame, bool mirror);

}  // namespace zarn::sdk::calibrate
