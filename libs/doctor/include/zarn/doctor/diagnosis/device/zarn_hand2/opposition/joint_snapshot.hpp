#pragma once
// What one control cycle reads of the hand and what it sends back: the joint state and the MIT command.

#include <cstdint>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/pure_model.hpp"

namespace zarn::doctor::opposition {

struct JointSnapshot {
  std::uint64_t sequence = 0;  // the joint-state frame's header sequence
  std::uint64_t time_ms = 0;   // since the start of the check run
  JointVector positions = JointVector::Zero();
  JointVector velocities = JointVector::Zero();
  HandSide side = HandSide::left;
};

// The controller's and the limiter's output: positions, velocities and efforts per joint.
struct JointTargets {
  JointVector positions = JointVector::Zero();
  JointVector velocities = JointVector::Zero();
  JointVector efforts = JointVector::Zero();
};

struct OppositionJointCommand {
  JointVector position = JointVector::Zero();
  JointVector velocity = JointVector::Zero();
  JointVector effort = JointVector::Zero();
  JointVector kp = JointVector::Zero();
  JointVector kd = JointVector::Zero();
};

}  // namespace zarn::doctor::opposition
