#pragma once
// The ZH2 joint fault log: fed by the joint_diagnostics handler after every frame it publishes, with the frame's
// entries and the fault state that the handler's task keeps. It remembers each joint's last code and records a
// joint entering a fault, changing to another, and recovering. Nothing goes to a file.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarn/core/schemas/joint_feedback.hpp"

namespace zarn::sdk::zh2 {

inline constexpr std::string_view kFaultLogTarget = "zarn_sdk::fault_log";

// What the log remembers between frames of one task; starts empty with the task.
struct JointFaultState {
  struct Joint {
    std::uint16_t present = 0;  // 1 once the joint has been reported
    std::uint16_t code = 0;     // the last code reported, 0 for no fault
  };
  std::array<Joint, 20> joints{};
};

// The joint of a node (0 to 19); none for the fingertip nodes, node 0 and nodes above 25.
std::optional<std::size_t> joint_index_of_node(std::uint8_t node);
// "thumb_S1" ... "pinky_S4".
std::string joint_label(std::size_t joint);

// Records the faults that appear, change and clear since the previous frame; `serial` names the device. Joints
// the frame does not report keep their state; the later of two entries for one joint counts.
void log_joint_faults(std::string_view serial, std::span<const core::schemas::JointDiagnosticsEntry> entries,
                      JointFaultState& state);

}  // namespace zarn::sdk::zh2
