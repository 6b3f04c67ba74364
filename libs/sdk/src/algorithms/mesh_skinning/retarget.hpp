#pragma once
// How the 21 joints of the hand skeleton drive the mesh's 25 bones: which bone each joint places, which child a
// bone turns to point at, and which bones without a child copy another's rotation.

#include <array>
#include <string_view>
#include <utility>

namespace zarn::sdk::algorithms::mesh_skinning {

inline constexpr std::size_t kSkeletonJoints = 21;

// Per skeleton joint, in its order, the bone it places; empty for none (the thumb's CMC).
extern const std::array<std::string_view, kSkeletonJoints> kJointBones;
// (bone, the child it aims at).
extern const std::array<std::pair<std::string_view, std::string_view>, 19> kAimChildren;
// (bone, the bone whose rotation it takes).
extern const std::array<std::pair<std::string_view, std::string_view>, 5> kCopyRotations;

}  // namespace zarn::sdk::algorithms::mesh_skinning
