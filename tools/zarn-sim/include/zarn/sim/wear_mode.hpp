#pragma once
// What the wearer of a simulated glove does: the open/close cycle of the hand on its own, a calibration pose
// taken and held, or one of the tactile calibration's motions repeated. A change of mode goes through an open hand
// at the pace of a person following a screen (wearer.hpp).

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zarn::sim {

struct WearMode {
  enum class Kind : std::uint8_t { Cycle, Hold, Motion };
  Kind kind = Kind::Cycle;
  std::string name;  // the pose of Hold, the motion of Motion

  friend bool operator==(const WearMode&, const WearMode&) = default;
};

// The poses a wearer holds: those the hand-model calibration collects.
inline constexpr std::array<std::string_view, 6> kWearPoses = {"pinch_index", "pinch_middle",        "pinch_ring",
                                                              "pinch_pinky", "four_finger_bend_90", "flat_open"};
// The motions a wearer repeats: those of the tactile calibration.
inline constexpr std::array<std::string_view, 4> kWearMotions = {"four_finger_L_thumb_in", "claw_curl", "abduction",
                                                                "finger_to_palm"};

// "cycle", "hold POSE" or "motion NAME"; the error says what is wrong.
std::expected<WearMode, std::string> parse_wear_mode(std::string_view text);
// The modes for help texts, one line each.
std::string wear_modes_help();

}  // namespace zarn::sim
