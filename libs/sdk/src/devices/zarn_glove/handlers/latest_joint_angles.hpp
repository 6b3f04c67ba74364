#pragma once
// The latest IK joint angles of each device (`latest_hand_joint_angles`), keyed by serial number: stored by the
// hand_joint_angles task for every solved frame, read by the tactile residual stream. Process-wide.

#include <memory>
#include <string_view>

#include "zarn/core/schemas/hand_pose.hpp"

namespace zarn::sdk::glove {

using JointAnglesPtr = std::shared_ptr<const core::schemas::HandJointAngles>;

JointAnglesPtr latest_hand_joint_angles_get(std::string_view serial);
void latest_hand_joint_angles_set(std::string_view serial, JointAnglesPtr angles);
// Removes the device's entry; with `own`, only while the entry still holds that record (so an ending task cannot
// remove what a newer task of the device stored). True when an entry was removed.
bool latest_hand_joint_angles_remove(std::string_view serial, const core::schemas::HandJointAngles* own = nullptr);

}  // namespace zarn::sdk::glove
