// Codecs of the joint state, command and gain types.
#include "zarn/core/schemas/joint_state_command.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

// Position, velocity, torque and current commands each have a command type and a frame type, which
// gives eight separate lines. JointState, JointStateEntry and JointStateFrame are likewise three
// different types despite their close names, so check the exact spelling when adding or removing a
// line here.
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::JointEntry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::JointState)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::JointStateEntry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::JointStateFrame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::HandJointStates)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::HandJointCommand)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::JointCommand)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::JointCommandFrame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::PositionCmd)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::PositionCmdFrame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::VelocityCmd)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::VelocityCmdFrame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::TorqueCmd)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::TorqueCmdFrame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::CurrentCmd)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::CurrentCmdFrame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::EffortLimitVec)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::ControlModeVec)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::MitParam)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::MitParams)
