#include "devices/zarn_hand_2/fault_log.hpp"

namespace zarn::sdk::zh2 {

// The records of appearing and clearing faults come with the device health-code logs; until then the handler's
// call lands here and records nothing.
void log_joint_faults(std::string_view, std::span<const core::schemas::JointDiagnosticsEntry>, JointFaultState&) {}

}  // namespace zarn::sdk::zh2
