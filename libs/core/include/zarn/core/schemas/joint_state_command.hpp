/*
 * Declares plain value structs for joint feedback, commands and per-joint parameters, each
 * followed by a Schema specialisation that gives its name, module, id and field list. The codecs
 * and the JSON-Schema generator walk that list, so no struct here holds encoding code of its own.
 * One-joint records serve as elements of larger ones: the reports, HandJointCommand and the
 * parameter vectors use std::vector and carry a length, while the command frames use a std::array
 * of kJointSlots and do not. Every type has its own id, elements included, but the id sits in
 * `info`, outside the field list, so it is not among the encoded fields.
 */
#pragma once
// The joint states the robotic hands report and what is sent to them: whole-hand commands, the
// 20-slot command frames with their one-joint entries, and the per-joint limit, mode and gain vectors.

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

// ---- per-joint state reports ---------------------------------------------------------------

struct JointEntry {
  std::uint8_t nid = 0;
  std::uint8_t status = 0;
  float target_pos = 0;
  float actual_pos = 0;
  float target_vel = 0;
  float actual_vel = 0;
  float torque = 0;
  // The only varint of the entry, one to five bytes long. With two single bytes and five 4-byte
  // floats before it, a postcard entry takes 23 to 27 bytes, so the i-th entry of a list cannot be
  // found by a fixed stride.
  std::uint32_t bcast_seq = 0;

  // Compares the floats by value: an entry holding a NaN is unequal even to its own copy, and 0.0
  // equals -0.0. The larger types that contain floats inherit this.
  friend bool operator==(const JointEntry&, const JointEntry&) = default;
};

template <>
struct Schema<JointEntry> {
  static constexpr TypeInfo info{.name = "JointEntry", .module = "joint_entry", .id = 0x0115};
  // The order here is the wire order, whatever the order of the members. Each field's encoding
  // follows from the member's type, so turning a float into a double changes the wire form without
  // any edit to this list. A member left out still compiles and is still compared by ==, but is
  // neither written nor read.
  static constexpr auto fields = FieldList{
      field("nid", &JointEntry::nid),
      field("status", &JointEntry::status),
      field("target_pos", &JointEntry::target_pos),
      field("actual_pos", &JointEntry::actual_pos),
      field("target_vel", &JointEntry::target_vel),
      field("actual_vel", &JointEntry::actual_vel),
      field("torque", &JointEntry::torque),
      field("bcast_seq", &JointEntry::bcast_seq),
  };
};

// `num_joints` is carried as the device sent it, not derived from `joints`.
struct JointState {
  std::uint32_t cycle_id = 0;
  std::uint8_t num_joints = 0;
  // The list brings its own length besides `num_joints`. With cycle_id 300, num_joints 2 and one
  // entry, postcard writes AC 02, then 02, then 01 and the entry; loops must therefore go by
  // joints.size().
  std::vector<JointEntry> joints;

  friend bool operator==(const JointState&, const JointState&) = default;
};

template <>
struct Schema<JointState> {
  static constexpr TypeInfo info{.name = "JointState", .module = "joint_state", .id = 0x0116};
  static constexpr auto fields = FieldList{
      field("cycle_id", &JointState::cycle_id),
      field("num_joints", &JointState::num_joints),
      field("joints", &JointState::joints),
  };
};

// Has no target values, status or sequence number, unlike JointEntry. With no varint among its
// fields, every postcard entry is 13 bytes: one for nid and 3 x 4 for the floats.
struct JointStateEntry {
  std::uint8_t nid = 0;
  float position = 0;
  float velocity = 0;
  float effort = 0;

  friend bool operator==(const JointStateEntry&, const JointStateEntry&) = default;
};

template <>
struct Schema<JointStateEntry> {
  static constexpr TypeInfo info{.name = "JointStateEntry", .module = "joint_state_entry", .id = 0x0149};
  static constexpr auto fields = FieldList{
      field("nid", &JointStateEntry::nid),
      field("position", &JointStateEntry::position),
      field("velocity", &JointStateEntry::velocity),
      field("effort", &JointStateEntry::effort),
  };
};

// As JointState, `num_joints` is carried as sent.
struct JointStateFrame {
  // Listed first, so it precedes the count on the wire. A change to FrameHeader's fields also
  // changes the form of this type and of HandJointStates.
  FrameHeader header;
  std::uint8_t num_joints = 0;
  std::vector<JointStateEntry> joints;

  friend bool operator==(const JointStateFrame&, const JointStateFrame&) = default;
};

template <>
struct Schema<JointStateFrame> {
  static constexpr TypeInfo info{.name = "JointStateFrame", .module = "joint_state_frame", .id = 0x014A};
  static constexpr auto fields = FieldList{
      field("header", &JointStateFrame::header),
      field("num_joints", &JointStateFrame::num_joints),
      field("joints", &JointStateFrame::joints),
  };
};

// Three parallel lists, element i of each for joint i; nothing ties their lengths together.
struct HandJointStates {
  FrameHeader header;
  // Check the sizes of all three lists before indexing them with one joint number: 20 positions
  // beside an empty `effort` is a valid value of this type, and effort[0] would then be out of
  // bounds.
  std::vector<double> position;
  std::vector<double> velocity;
  std::vector<double> effort;

  friend bool operator==(const HandJointStates&, const HandJointStates&) = default;
};

template <>
struct Schema<HandJointStates> {
  static constexpr TypeInfo info{.name = "HandJointStates", .module = "hand_joint_states", .id = 0x0211};
  static constexpr auto fields = FieldList{
      field("header", &HandJointStates::header),
      field("position", &HandJointStates::position),
      field("velocity", &HandJointStates::velocity),
      field("effort", &HandJointStates::effort),
  };
};

// ---- whole-hand command --------------------------------------------------------------------

// Parallel lists as HandJointStates, under a sequence number instead of a header.
struct HandJointCommand {
  std::uint32_t seq = 0;
  // An empty list still takes its place on the wire as a zero length. A command with only 20
  // positions is seq, then 14 (hex) and 160 bytes of doubles, then 00 and 00.
  std::vector<double> position;
  std::vector<double> velocity;
  std::vector<double> effort;

  friend bool operator==(const HandJointCommand&, const HandJointCommand&) = default;
};

template <>
struct Schema<HandJointCommand> {
  static constexpr TypeInfo info{.name = "HandJointCommand", .module = "hand_joint_command", .id = 0x0212};
  static constexpr auto fields = FieldList{
      field("seq", &HandJointCommand::seq),
      field("position", &HandJointCommand::position),
      field("velocity", &HandJointCommand::velocity),
      field("effort", &HandJointCommand::effort),
  };
};

// ---- 20-slot command frames ----------------------------------------------------------------
// Every command frame is its sequence number and one entry per joint slot, all 20 of them whatever
// the number of joints in use (on the wire: no count).

inline constexpr std::size_t kJointSlots = 20;

// Carries no joint number, unlike the report entries with their nid. The index in the frame's
// array is all that identifies the slot, so skipping a joint means leaving its slot in place, not
// moving later entries down.
struct JointCommand {
  float position = 0;
  float velocity = 0;
  float effort = 0;

  friend bool operator==(const JointCommand&, const JointCommand&) = default;
};

template <>
struct Schema<JointCommand> {
  static constexpr TypeInfo info{.name = "JointCommand", .module = "joint_command", .id = 0x013A};
  static constexpr auto fields = FieldList{
      field("position", &JointCommand::position),
      field("velocity", &JointCommand::velocity),
      field("effort", &JointCommand::effort),
  };
};

struct JointCommandFrame {
  std::uint32_t seq = 0;
  // Slots the caller does not set stay zero and are sent as zeros; nothing in the frame marks them
  // as unused. The entries take 20 x 12 = 240 bytes after a seq of one to five, and changing
  // kJointSlots changes the length of all five frame types.
  std::array<JointCommand, kJointSlots> joints{};

  friend bool operator==(const JointCommandFrame&, const JointCommandFrame&) = default;
};

template <>
struct Schema<JointCommandFrame> {
  static constexpr TypeInfo info{.name = "JointCommandFrame", .module = "joint_command_frame", .id = 0x013B};
  static constexpr auto fields = FieldList{
      field("seq", &JointCommandFrame::seq),
      field("joints", &JointCommandFrame::joints),
  };
};

struct PositionCmd {
  float pos_rad_jnt_sv = 0;

  friend bool operator==(const PositionCmd&, const PositionCmd&) = default;
};

template <>
struct Schema<PositionCmd> {
  static constexpr TypeInfo info{.name = "PositionCmd", .module = "position_cmd", .id = 0x013C};
  // The string is the JSON key and is independent of the member's name: renaming the member alone
  // leaves the JSON form as it was, while editing the string changes it. Postcard writes no keys.
  static constexpr auto fields = FieldList{field("pos_rad_jnt_sv", &PositionCmd::pos_rad_jnt_sv)};
};

struct PositionCmdFrame {
  std::uint32_t seq = 0;
  // One float per slot gives 80 bytes after seq, exactly as in the velocity, torque and current
  // frames. Postcard bytes of one therefore decode as any of the others, and the reader must know
  // the id from outside the body.
  std::array<PositionCmd, kJointSlots> joints{};

  friend bool operator==(const PositionCmdFrame&, const PositionCmdFrame&) = default;
};

template <>
struct Schema<PositionCmdFrame> {
  static constexpr TypeInfo info{.name = "PositionCmdFrame", .module = "position_cmd_frame", .id = 0x013D};
  static constexpr auto fields = FieldList{
      field("seq", &PositionCmdFrame::seq),
      field("joints", &PositionCmdFrame::joints),
  };
};

// Same postcard layout as PositionCmd, but the JSON forms differ by key, and neither field
// declares a default for a missing key.
struct VelocityCmd {
  float vel_rad_s_jnt_sv = 0;

  friend bool operator==(const VelocityCmd&, const VelocityCmd&) = default;
};

template <>
struct Schema<VelocityCmd> {
  static constexpr TypeInfo info{.name = "VelocityCmd", .module = "velocity_cmd", .id = 0x013E};
  static constexpr auto fields = FieldList{field("vel_rad_s_jnt_sv", &VelocityCmd::vel_rad_s_jnt_sv)};
};

struct VelocityCmdFrame {
  std::uint32_t seq = 0;
  std::array<VelocityCmd, kJointSlots> joints{};

  friend bool operator==(const VelocityCmdFrame&, const VelocityCmdFrame&) = default;
};

template <>
struct Schema<VelocityCmdFrame> {
  static constexpr TypeInfo info{.name = "VelocityCmdFrame", .module = "velocity_cmd_frame", .id = 0x013F};
  static constexpr auto fields = FieldList{
      field("seq", &VelocityCmdFrame::seq),
      field("joints", &VelocityCmdFrame::joints),
  };
};

// A torque command is a q-axis current setpoint: the same one field as CurrentCmd, told apart by id.
struct TorqueCmd {
  float iq_a_sv = 0;

  friend bool operator==(const TorqueCmd&, const TorqueCmd&) = default;
};

template <>
struct Schema<TorqueCmd> {
  static constexpr TypeInfo info{.name = "TorqueCmd", .module = "torque_cmd", .id = 0x0140};
  static constexpr auto fields = FieldList{field("iq_a_sv", &TorqueCmd::iq_a_sv)};
};

struct TorqueCmdFrame {
  std::uint32_t seq = 0;
  std::array<TorqueCmd, kJointSlots> joints{};

  friend bool operator==(const TorqueCmdFrame&, const TorqueCmdFrame&) = default;
};

template <>
struct Schema<TorqueCmdFrame> {
  static constexpr TypeInfo info{.name = "TorqueCmdFrame", .module = "torque_cmd_frame", .id = 0x0141};
  static constexpr auto fields = FieldList{
      field("seq", &TorqueCmdFrame::seq),
      field("joints", &TorqueCmdFrame::joints),
  };
};

// Must stay a distinct struct: an alias of TorqueCmd would be the same type, and Schema can be
// specialised only once per type, which leaves room for one id. As the key is the same too, not
// even the JSON form tells the two apart.
struct CurrentCmd {
  float iq_a_sv = 0;

  friend bool operator==(const CurrentCmd&, const CurrentCmd&) = default;
};

template <>
struct Schema<CurrentCmd> {
  static constexpr TypeInfo info{.name = "CurrentCmd", .module = "current_cmd", .id = 0x0142};
  static constexpr auto fields = FieldList{field("iq_a_sv", &CurrentCmd::iq_a_sv)};
};

struct CurrentCmdFrame {
  std::uint32_t seq = 0;
  std::array<CurrentCmd, kJointSlots> joints{};

  friend bool operator==(const CurrentCmdFrame&, const CurrentCmdFrame&) = default;
};

template <>
struct Schema<CurrentCmdFrame> {
  static constexpr TypeInfo info{.name = "CurrentCmdFrame", .module = "current_cmd_frame", .id = 0x0143};
  static constexpr auto fields = FieldList{
      field("seq", &CurrentCmdFrame::seq),
      field("joints", &CurrentCmdFrame::joints),
  };
};

// ---- per-joint parameter vectors, one element per joint ------------------------------------

struct EffortLimitVec {
  // In postcard this equals a bare list of floats, since a record adds no bytes around its fields.
  // In JSON the list sits in an object under "joints".
  std::vector<float> joints;

  friend bool operator==(const EffortLimitVec&, const EffortLimitVec&) = default;
};

template <>
struct Schema<EffortLimitVec> {
  static constexpr TypeInfo info{.name = "EffortLimitVec", .module = "effort_limit_vec", .id = 0x0144};
  static constexpr auto fields = FieldList{field("joints", &EffortLimitVec::joints)};
};

struct ControlModeVec {
  // Plain numbers, one byte each, not a declared enumeration: the type itself admits every value
  // from 0 to 255, so code that acts on a mode has to handle values it does not know.
  std::vector<std::uint8_t> joints;

  friend bool operator==(const ControlModeVec&, const ControlModeVec&) = default;
};

template <>
struct Schema<ControlModeVec> {
  static constexpr TypeInfo info{.name = "ControlModeVec", .module = "control_mode_vec", .id = 0x0145};
  static constexpr auto fields = FieldList{field("joints", &ControlModeVec::joints)};
};

struct MitParam {
  float kp = 0;
  float kd = 0;

  friend bool operator==(const MitParam&, const MitParam&) = default;
};

template <>
struct Schema<MitParam> {
  static constexpr TypeInfo info{.name = "MitParam", .module = "mit_param", .id = 0x0110};
  static constexpr auto fields = FieldList{
      field("kp", &MitParam::kp),
      field("kd", &MitParam::kd),
  };
};

struct MitParams {
  // A counted list, not 20 fixed slots: three elements take 1 + 3 x 8 = 25 bytes in postcard.
  std::vector<MitParam> joints;

  friend bool operator==(const MitParams&, const MitParams&) = default;
};

template <>
struct Schema<MitParams> {
  // Ids need not follow the order of declaration, but must be unique: visit_schema makes a case
  // label of each listed payload type's id, so two listed types sharing one would not compile.
  static constexpr TypeInfo info{.name = "MitParams", .module = "mit_params", .id = 0x0118};
  static constexpr auto fields = FieldList{field("joints", &MitParams::joints)};
};

}  // namespace zarn::core::schemas

// Stands outside the namespace, hence the full names, and after the Schema specialisations,
// because a specialisation must be declared before anything would instantiate it. Element types
// have their own lines beside the types that contain them.
ZARN_SCHEMA_EXTERN(zarn::core::schemas::JointEntry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::JointState)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::JointStateEntry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::JointStateFrame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::HandJointStates)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::HandJointCommand)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::JointCommand)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::JointCommandFrame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::PositionCmd)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::PositionCmdFrame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::VelocityCmd)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::VelocityCmdFrame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::TorqueCmd)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::TorqueCmdFrame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::CurrentCmd)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::CurrentCmdFrame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::EffortLimitVec)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::ControlModeVec)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::MitParam)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::MitParams)
