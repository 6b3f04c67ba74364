#pragma once

#include <array>
#include <string>
#include <string_view>

#include "zarn/gauge/algo/hand.hpp"

namespace zarn::gauge {

// The fingers' names in the documents, in finger order.
inline constexpr std::array<std::string_view, kFingerCount> kFingerNames = {"thumb", "index", "middle", "ring",
                                                                            "pinky"};
// The fingers' names in the URDF's link and joint names.
inline constexpr std::array<std::string_view, kFingerCount> kUrdfFingerNames = {
    "thumb", "index_finger", "middle_finger", "ring_finger", "pinky"};

// The joint whose origin is bone b (0 proximal, 1 middle, 2 distal) of finger f.
inline std::string bone_joint_name(std::size_t f, std::size_t b) {
  constexpr std::array<std::string_view, 3> kThumb = {"thumb_mcp", "thumb_ip", "thumb_tip_fixed"};
  constexpr std::array<std::string_view, 3> kFinger = {"_pip", "_dip", "_tip_fixed"};
  return f == 0 ? std::string(kThumb[b]) : std::string(kUrdfFingerNames[f]) + std::string(kFinger[b]);
}

// The joint whose origin is finger f's receiver coil.
inline std::string coil_joint_name(std::size_t f) { return std::string(kFingerNames[f]) + "_rx_coil_fixed"; }

}  // namespace zarn::gauge
