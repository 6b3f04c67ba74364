#pragma once
// The two baked rigid-body descriptions of the ZH2 hand the thumb-opposition check computes on (plain constants,
// no Eigen, so that any unit may read them). Bodies and joints share one index: four per finger, thumb, index,
// middle, ring, little; body 4k + 3 is finger k's distal body.

#include <array>
#include <cstdint>
#include <string_view>

namespace zarn::doctor::opposition {

inline constexpr std::size_t kJoints = 20;
inline constexpr std::size_t kFingers = 5;
inline constexpr std::string_view kModelId = "hand2-verude-mjcf-baked/v1";

using Triple = std::array<double, 3>;
using Quat = std::array<double, 4>;  // (w, x, y, z)

struct ModelBody {
  Quat quat;           // body frame in its parent frame
  Quat inertial_quat;  // principal inertia axes in the body frame
  Triple pos;          // body (and joint) origin in the parent frame
  Triple axis;         // the revolute joint's axis in the body frame
  double armature;
  double mass;
  Triple com;
  Triple diag_inertia;
  std::int8_t parent;  // -1: hangs on the base
};

struct OppositionHandModel {
  std::string_view name;  // "left" or "right"
  Triple base_position;
  Quat base_orientation;
  Triple gravity;
  std::array<ModelBody, kJoints> bodies;
  std::array<Triple, kFingers> tip_points;  // distal body frame, like the three below
  std::array<Triple, kFingers> pad_points;
  std::array<Triple, kFingers> inner_pad_points;
  std::array<Triple, kFingers> pad_normals;
  std::array<double, kFingers> finger_signs;
  std::array<double, kFingers> baked_lateral_offsets;
  std::array<double, kFingers> baked_longitudinal_offsets;
  std::array<double, kFingers> baked_depth_offsets;
};

enum class HandSide : std::uint8_t { left = 0, right = 1 };

const OppositionHandModel& left_hand_model();
const OppositionHandModel& right_hand_model();
const OppositionHandModel& hand_model(HandSide side);

constexpr std::size_t distal_body(std::size_t finger) { return 4 * finger + 3; }

}  // namespace zarn::doctor::opposition
