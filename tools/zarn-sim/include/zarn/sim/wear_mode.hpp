#pragma once
// What the wearer of a simulated glove does: the open/close cycle of the hand on its own, a calibration pose
// taken and held, one of the tactile calibration's motions repeated, or the IMU-mount calibration's protocol (a
// still hand, a finger's flexion and sideways sweep, the hand turned with the fingertips planted) and the restless
// hand that calibration must refuse. A change of mode goes through an open hand at the pace of a person following
// a screen (wearer.hpp).

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zarn::sim {

struct WearMode {
  enum class Kind : std::uint8_t { Cycle, Hold, Motion, ImuRest, ImuFinger, ImuPalm, Fidget };
  Kind kind = Kind::Cycle;
  std::string name;     // the pose of Hold, the motion of Motion, the finger of ImuFinger
  std::string variant;  // ImuFinger: "palm-down" or "palm-side"; ImuPalm: "three-axis" or "one-axis"

  friend bool operator==(const WearMode&, const WearMode&) = default;
};

// The poses a wearer holds: those the hand-model calibration collects.
inline constexpr std::array<std::string_view, 6> kWearPoses = {"pinch_index", "pinch_middle",        "pinch_ring",
                                                              "pinch_pinky", "four_finger_bend_90", "flat_open"};
// The motions a wearer repeats: those of the tactile calibration.
inline constexpr std::array<std::string_view, 4> kWearMotions = {"four_finger_L_thumb_in", "claw_curl", "abduction",
                                                                "finger_to_palm"};

// The fingers of imu_finger, thumb first, and the variants of imu_finger and imu_palm (the first the default).
inline constexpr std::array<std::string_view, 5> kWearFingers = {"thumb", "index", "middle", "ring", "pinky"};
inline constexpr std::array<std::string_view, 2> kWearPalmFacings = {"palm-down", "palm-side"};
inline constexpr std::array<std::string_view, 2> kWearPalmTurns = {"three-axis", "one-axis"};

// "cycle", "hold POSE", "motion NAME", "imu_rest", "imu_finger FINGER [palm-down|palm-side]",
// "imu_palm [three-axis|one-axis]" or "fidget"; the error says what is wrong.
std::expected<WearMode, std::string> parse_wear_mode(std::string_view text);
// The modes for help texts, one line each.
std::string wear_modes_help();

}  // namespace zarn::sim
