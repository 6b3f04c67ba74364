/*
 * Holds the constant name tables that tie skeleton joints to mesh bones and bones to one another.
 * The tables share one set of bone names, so a renamed bone must change in all of them.
 */
#include "algorithms/mesh_skinning/retarget.hpp"

namespace zarn::sdk::algorithms::mesh_skinning {

// The position is the joint number: wrist at 0, thumb in 1 to 4, then four joints per finger from
// 5, so the ring finger starts at 5 + 2 · 4 = 13. Inserting or removing an entry would shift every
// later joint.
const std::array<std::string_view, kSkeletonJoints> kJointBones{
    "wrist",
    "",
    "thumb-phalanx-proximal",
    "thumb-phalanx-distal",
    "thumb-tip",
    "index-finger-phalanx-proximal",
    "index-finger-phalanx-intermediate",
    "index-finger-phalanx-distal",
    "index-finger-tip",
    "middle-finger-phalanx-proximal",
    "middle-finger-phalanx-intermediate",
    "middle-finger-phalanx-distal",
    "middle-finger-tip",
    "ring-finger-phalanx-proximal",
    "ring-finger-phalanx-intermediate",
    "ring-finger-phalanx-distal",
    "ring-finger-tip",
    "pinky-finger-phalanx-proximal",
    "pinky-finger-phalanx-intermediate",
    "pinky-finger-phalanx-distal",
    "pinky-finger-tip",
};

// Each pair is a bone and the next one along its finger, listed from the metacarpal outwards. The
// thumb has three links and the other fingers four, 3 + 4 · 4 = 19. The metacarpals appear here
// but not in kJointBones.
const std::array<std::pair<std::string_view, std::string_view>, 19> kAimChildren{{
    {"thumb-metacarpal", "thumb-phalanx-proximal"},
    {"thumb-phalanx-proximal", "thumb-phalanx-distal"},
    {"thumb-phalanx-distal", "thumb-tip"},
    {"index-finger-metacarpal", "index-finger-phalanx-proximal"},
    {"index-finger-phalanx-proximal", "index-finger-phalanx-intermediate"},
    {"index-finger-phalanx-intermediate", "index-finger-phalanx-distal"},
    {"index-finger-phalanx-distal", "index-finger-tip"},
    {"middle-finger-metacarpal", "middle-finger-phalanx-proximal"},
    {"middle-finger-phalanx-proximal", "middle-finger-phalanx-intermediate"},
    {"middle-finger-phalanx-intermediate", "middle-finger-phalanx-distal"},
    {"middle-finger-phalanx-distal", "middle-finger-tip"},
    {"ring-finger-metacarpal", "ring-finger-phalanx-proximal"},
    {"ring-finger-phalanx-proximal", "ring-finger-phalanx-intermediate"},
    {"ring-finger-phalanx-intermediate", "ring-finger-phalanx-distal"},
    {"ring-finger-phalanx-distal", "ring-finger-tip"},
    {"pinky-finger-metacarpal", "pinky-finger-phalanx-proximal"},
    {"pinky-finger-phalanx-proximal", "pinky-finger-phalanx-intermediate"},
    {"pinky-finger-phalanx-intermediate", "pinky-finger-phalanx-distal"},
    {"pinky-finger-phalanx-distal", "pinky-finger-tip"},
}};

// Tips end their chains and have no next bone, so they never come first in kAimChildren; here each
// is paired with the bone just before it.
const std::array<std::pair<std::string_view, std::string_view>, 5> kCopyRotations{{
    {"thumb-tip", "thumb-phalanx-distal"},
    {"index-finger-tip", "index-finger-phalanx-distal"},
    {"middle-finger-tip", "middle-finger-phalanx-distal"},
    {"ring-finger-tip", "ring-finger-phalanx-distal"},
    {"pinky-finger-tip", "pinky-finger-phalanx-distal"},
}};

}  // namespace zarn::sdk::algorithms::mesh_skinning
