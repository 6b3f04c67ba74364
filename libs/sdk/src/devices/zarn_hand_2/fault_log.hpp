#pragma once
// The ZH2 joint fault log: fed by the joint_diagnostics handler after every frame it publishes, with the frame's
// entries and the fault state that the handler's task keeps.

#include <span>
#include <string_view>

#include "zarn/core/schemas/joint_feedback.hpp"

namespace zarn::sdk::zh2 {

// What the log remembers between frames of one task; starts empty with the task.
struct JointFaultState {};

// Records the faults that appear and clear between frames; `serial` names the device.
void log_joint_faults(std::string_view serial, std::span<const core::schemas::JointDiagnosticsEntry> entries,
                      JointFaultState& state);

}  // namespace zarn::sdk::zh2
