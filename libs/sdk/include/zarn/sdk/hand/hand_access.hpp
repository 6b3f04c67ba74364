#pragma once
// The fixed-shape resources of the robotic hands (20 joints, 5 fingers, a side) read and written through a
// device handle, with the shape checked and hand-specific failures reported as HandError.
//
//   auto gains = get_mit_params(dev);                    // exactly 20 entries, or DeserializeError
//   auto status = query_tactile_status(dev, Finger::Ring);
//   auto ok = tactile_calibrate_all(dev);                // thumb to pinky, stops at the first failure

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/hand_error.hpp"
#include "zarn/sdk/handedness.hpp"

namespace zarn::sdk {

inline constexpr std::size_t kHandJoints = 20;

enum class Finger : std::uint8_t { Thumb = 0, Index = 1, Middle = 2, Ring = 3, Pinky = 4 };
inline constexpr std::array<Finger, 5> kFingers = {Finger::Thumb, Finger::Index, Finger::Middle, Finger::Ring,
                                                   Finger::Pinky};
// "thumb", "index", "middle", "ring", "pinky": also the node name of the finger's fingertip module.
std::string_view finger_name(Finger f);

struct TactileStatus {
  std::uint8_t tactile_type = 0;   // 0 or 1
  std::uint8_t tactile_state = 0;  // 0 or 1
  bool operator==(const TactileStatus&) const = default;
};

// An SDK NodeOffline (the request never went out: the fingertip is not on the bus) becomes TactileOffline with the
// finger's name; every other error, SDK or hand, passes through unchanged.
HandError map_tactile_node_offline(HandError error, Finger finger);

std::expected<Handedness, HandError> get_handedness(const Device& device);
std::expected<std::vector<core::schemas::MitParam>, SdkError> get_mit_params(const Device& device);
std::expected<std::vector<std::uint8_t>, SdkError> get_control_mode(const Device& device);
std::expected<std::vector<float>, SdkError> get_effort_limit(const Device& device);

// The per-joint parameters written as a whole: a list that does not hold exactly 20 entries is refused (InvalidData,
// "control_mode expects 20 joints (flat-20), got N") and nothing is sent.
std::expected<void, SdkError> set_control_mode(const Device& device, std::span<const std::uint8_t> modes);
std::expected<void, SdkError> set_effort_limit(const Device& device, std::span<const float> limits);

// The hand's four trigger resources: each is an empty SET, logged as "[name] SET clear_fault -> ok" (or "-> err:").
enum class HandTrigger : std::uint8_t { ClearFault, EmergencyStop, MotorEnable, MotorDisable };
// "clear_fault", "emergency_stop", "motor_enable", "motor_disable".
std::string_view trigger_resource(HandTrigger trigger);
std::expected<void, SdkError> hand_trigger_set(const Device& device, HandTrigger trigger);

std::expected<void, SdkError> motor_enable(const Device& device);
std::expected<void, SdkError> motor_disable(const Device& device);

// Asks the fingertip for its status and polls it (50 times at most, 20 ms apart, while it is pending).
std::expected<TactileStatus, HandError> query_tactile_status(const Device& device, Finger finger);
std::expected<void, HandError> tactile_calibrate_finger(const Device& device, Finger finger);
std::expected<void, HandError> tactile_calibrate_all(const Device& device);

}  // namespace zarn::sdk
