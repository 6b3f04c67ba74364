#pragma once
// The ZH2 hand's joints as callers outside the SDK name them: node ids and joint indexes, the per-joint handles,
// and the check every writer of the MIT gains runs.
//
//   zh2::zh2_joint_index(24)               // 19: the pinky's fourth joint
//   zh2::validate_mit_param({5.0f, 0.1f})  // success; NaN or a negative gain: InvalidParameter

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/hand_error.hpp"

namespace zarn::sdk::zh2 {

// Nodes 1 to 25 address five nodes per finger (thumb to pinky); the fifth of a finger is its fingertip tactile
// module and carries no joint. The joint index (finger * 4 + slot, 0 to 19) of a node; none for 0, 5, 10, 15, 20,
// 25 and above 25.
std::optional<std::size_t> zh2_joint_index(std::uint16_t node);

struct JointHandle {
  std::string path;  // "thumb/S1" ... "pinky/S4"
  Device device;
};

struct HandJointHandles {
  Device device;
  std::vector<JointHandle> joints;  // 20, in the hand's joint order
};

// Joint i is finger i / 4, joint number i % 4 + 1; each handle holds its own copy of the device handle.
HandJointHandles hand_joint_handles(Device device);

// Finite first, then not negative (-0.0 passes): the first rule that fails, as InvalidParameter.
std::expected<void, HandError> validate_mit_param(const core::schemas::MitParam& gains);
// Every gain in joint order; the first failure.
std::expected<void, HandError> validate_mit_params(std::span<const core::schemas::MitParam> gains);

}  // namespace zarn::sdk::zh2
