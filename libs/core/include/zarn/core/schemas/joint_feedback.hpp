/*
 * Describes what joint controllers report as flat entry structs, each with a Schema that lists its
 * members, and wraps lists of entries into frames. Every entry starts with nid and status_word, so
 * a reader can identify the joint and its state in the same place whatever the group. Six frames
 * are instances of the shared JointsFrame template, which takes its name and id from a
 * JointsFrameInfo specialization, while the other two are written out by hand because their layout
 * differs. Field lists follow the declaration order of the structs, and the two have to be changed
 * together. Equality compares floats exactly, so NaN feedback makes an entry unequal to its own
 * copy.
 */
#pragma once
// Per-joint feedback of a robotic hand's joint controllers: motion feedback, the real-time stream,
// tracking, the level-2 diagnostic groups 0 to 3 and the joint diagnostics. Each entry (one joint
// controller, by its node id `nid`) is also a payload of its own; each frame carries all joints.
// Names: quantity, unit, role (`sv` setpoint, `fb` feedback, `err` error, `jnt` at the joint,
// `enc1` / `enc2` from encoder 1 / 2).

#include <cstdint>
#include <tuple>
#include <vector>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/comm_diagnostics.hpp"
#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/joints_frame.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

// The smallest entry: its field widths add up to 1 + 4 + 3 * 4 = 17 bytes, whereas the struct in
// memory is usually 20, as three padding bytes follow nid. Go through the schema rather than
// copying raw struct bytes.
struct FbMotionEntry {
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
  float pos_rad_jnt_fb = 0;
  float vel_rad_s_jnt_fb = 0;
  float torque_nm_jnt_fb = 0;

  friend bool operator==(const FbMotionEntry&, const FbMotionEntry&) = default;
};

template <>
struct Schema<FbMotionEntry> {
  using T = FbMotionEntry;
  // From here to FbDiagL2_3 the ids go in pairs, an even one for the entry and the next odd one
  // for its frame: 0x0120 and 0x0121 up to 0x012C and 0x012D. Joint diagnostics break the pattern
  // with 0x014B for the entry and 0x014C for the frame, so the lowest bit does not tell an entry
  // from a frame.
  static constexpr TypeInfo info{.name = "FbMotionEntry", .module = "fb_motion_entry", .id = 0x0120};
  static constexpr auto fields = FieldList{
      field("nid", &T::nid),
      field("status_word", &T::status_word),
      field("pos_rad_jnt_fb", &T::pos_rad_jnt_fb),
      field("vel_rad_s_jnt_fb", &T::vel_rad_s_jnt_fb),
      field("torque_nm_jnt_fb", &T::torque_nm_jnt_fb),
  };
};

// Adds load, supply, temperature and error code to the motion fields. The widths total 1 + 4 + 6 *
// 4 + 2 = 31 bytes, against a usual 36 in memory.
struct RealtimeStreamEntry {
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
  float pos_rad_jnt_fb = 0;
  float vel_rad_s_jnt_fb = 0;
  // Neither effort nor current names a unit, unlike the fields around them. Do not treat effort as
  // interchangeable with torque_nm_jnt_fb of the other entries on the strength of its position in
  // the struct.
  float effort = 0;
  float current = 0;
  float vbus_v_fb = 0;
  float mcu_temp_c_fb = 0;
  // Last here and in FbTrackingEntry, but third in FbDiagL2_0Entry, so the error code has no
  // common offset across entries; reach it by member, not by position.
  std::uint16_t error_code_current = 0;

  friend bool operator==(const RealtimeStreamEntry&, const RealtimeStreamEntry&) = default;
};

template <>
struct Schema<RealtimeStreamEntry> {
  using T = RealtimeStreamEntry;
  static constexpr TypeInfo info{.name = "RealtimeStreamEntry", .module = "realtime_stream_entry", .id = 0x0122};
  static constexpr auto fields = FieldList{
      field("nid", &T::nid),
      field("status_word", &T::status_word),
      field("pos_rad_jnt_fb", &T::pos_rad_jnt_fb),
      field("vel_rad_s_jnt_fb", &T::vel_rad_s_jnt_fb),
      field("effort", &T::effort),
      field("current", &T::current),
      field("vbus_v_fb", &T::vbus_v_fb),
      field("mcu_temp_c_fb", &T::mcu_temp_c_fb),
      field("error_code_current", &T::error_code_current),
  };
};

// Setpoint and feedback sit next to each other for position, velocity and torque, so a tracking
// error is the difference of two neighbours: a setpoint of 0.50 rad with feedback of 0.48 leaves
// 0.02 rad. The entry stores no error field, and a reader has to choose the sign when subtracting.
struct FbTrackingEntry {
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
  float pos_rad_jnt_sv = 0;
  float pos_rad_jnt_fb = 0;
  float vel_rad_s_jnt_sv = 0;
  float vel_rad_s_jnt_fb = 0;
  float torque_nm_jnt_sv = 0;
  float torque_nm_jnt_fb = 0;
  float vbus_v_fb = 0;
  float mcu_temp_c_fb = 0;
  std::uint16_t error_code_current = 0;

  friend bool operator==(const FbTrackingEntry&, const FbTrackingEntry&) = default;
};

template <>
struct Schema<FbTrackingEntry> {
  using T = FbTrackingEntry;
  static constexpr TypeInfo info{.name = "FbTrackingEntry", .module = "fb_tracking_entry", .id = 0x0124};
  static constexpr auto fields = FieldList{
      field("nid", &T::nid),
      field("status_word", &T::status_word),
      field("pos_rad_jnt_sv", &T::pos_rad_jnt_sv),
      field("pos_rad_jnt_fb", &T::pos_rad_jnt_fb),
      field("vel_rad_s_jnt_sv", &T::vel_rad_s_jnt_sv),
      field("vel_rad_s_jnt_fb", &T::vel_rad_s_jnt_fb),
      field("torque_nm_jnt_sv", &T::torque_nm_jnt_sv),
      field("torque_nm_jnt_fb", &T::torque_nm_jnt_fb),
      field("vbus_v_fb", &T::vbus_v_fb),
      field("mcu_temp_c_fb", &T::mcu_temp_c_fb),
      field("error_code_current", &T::error_code_current),
  };
};

// Position, velocity and current loops, bus voltage, both encoders and temperature.
struct FbDiagL2_0Entry {
  // The widths come to 1 + 4 + 2 + 1 = 8 bytes of integers and 15 floats, 68 in all. In memory it
  // is usually 72, because nid is padded to align status_word and one more byte is padded before
  // the first float.
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
  std::uint16_t error_code_current = 0;
  // A code, not a flag or an encoder number that can be assumed from its value. It also appears in
  // FbDiagL2_1Entry, there ahead of the validity bytes.
  std::uint8_t pos_source_active = 0;
  float pos_rad_jnt_sv = 0;
  float pos_rad_jnt_fb = 0;
  // The three err values are transmitted fields, not computed from sv and fb in this struct.
  // Changing a setpoint or feedback in a copy leaves its err as it was.
  float pos_rad_jnt_err = 0;
  float vel_rad_s_jnt_sv = 0;
  float vel_rad_s_jnt_fb = 0;
  float vel_rad_s_jnt_err = 0;
  float iq_a_sv = 0;
  float iq_a_fb = 0;
  float iq_a_err = 0;
  float vbus_v_fb = 0;
  // Both encoders' readings are carried beside pos_rad_jnt_fb, so a reader can compare all three
  // positions from one entry without matching up separate messages.
  float pos_rad_jnt_enc1 = 0;
  float vel_rad_s_jnt_enc1 = 0;
  float pos_rad_jnt_enc2 = 0;
  float vel_rad_s_jnt_enc2 = 0;
  float mcu_temp_c_fb = 0;

  friend bool operator==(const FbDiagL2_0Entry&, const FbDiagL2_0Entry&) = default;
};

template <>
struct Schema<FbDiagL2_0Entry> {
  using T = FbDiagL2_0Entry;
  // The module string has no underscore between the group digit and `entry`, and the frames follow
  // the same spelling. A lookup by `fb_diag_l2_0_entry` would not match, so copy the string
  // exactly.
  static constexpr TypeInfo info{.name = "FbDiagL2_0Entry", .module = "fb_diag_l2_0entry", .id = 0x0126};
  static constexpr auto fields = FieldList{
      field("nid", &T::nid),
      field("status_word", &T::status_word),
      field("error_code_current", &T::error_code_current),
      field("pos_source_active", &T::pos_source_active),
      field("pos_rad_jnt_sv", &T::pos_rad_jnt_sv),
      field("pos_rad_jnt_fb", &T::pos_rad_jnt_fb),
      field("pos_rad_jnt_err", &T::pos_rad_jnt_err),
      field("vel_rad_s_jnt_sv", &T::vel_rad_s_jnt_sv),
      field("vel_rad_s_jnt_fb", &T::vel_rad_s_jnt_fb),
      field("vel_rad_s_jnt_err", &T::vel_rad_s_jnt_err),
      field("iq_a_sv", &T::iq_a_sv),
      field("iq_a_fb", &T::iq_a_fb),
      field("iq_a_err", &T::iq_a_err),
      field("vbus_v_fb", &T::vbus_v_fb),
      field("pos_rad_jnt_enc1", &T::pos_rad_jnt_enc1),
      field("vel_rad_s_jnt_enc1", &T::vel_rad_s_jnt_enc1),
      field("pos_rad_jnt_enc2", &T::pos_rad_jnt_enc2),
      field("vel_rad_s_jnt_enc2", &T::vel_rad_s_jnt_enc2),
      field("mcu_temp_c_fb", &T::mcu_temp_c_fb),
  };
};

// Position source and both encoders in detail; the pulse counts are signed, the single-turn offset is not.
struct FbDiagL2_1Entry {
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
  std::uint8_t pos_source_active = 0;
  // One byte per encoder rather than a bool or a shared bit mask. The default of 0 means a fresh
  // entry claims no validity for either encoder, and the positions below it are then 0 as well,
  // which alone cannot be told from a real reading of zero.
  std::uint8_t valid_enc1 = 0;
  std::uint8_t valid_enc2 = 0;
  float pos_rad_jnt_sv = 0;
  float pos_rad_jnt_fb = 0;
  float pos_rad_jnt_err = 0;
  // Three signed or unsigned counts, then position and velocity in radians. Encoder 2 below also
  // has five four-byte fields, but its second one has a different meaning, so the two blocks
  // cannot share one struct as they stand.
  std::int32_t pos_pulse_raw_enc1 = 0;
  // Mixing this unsigned value with the signed counts converts the count to unsigned: -10 - 3u
  // gives 4294967283, not -13. Widen both to std::int64_t before subtracting.
  std::uint32_t theta_pulse_enc1_single_offset = 0;
  std::int32_t pos_pulse_abs_enc1 = 0;
  float pos_rad_jnt_enc1 = 0;
  float vel_rad_s_jnt_enc1 = 0;
  std::int32_t pos_pulse_raw_enc2 = 0;
  // Present for encoder 2 only and carried next to the raw count, so a reader needs no knowledge
  // of the direction setting to get both values.
  std::int32_t pos_pulse_raw_reversed_enc2 = 0;
  std::int32_t pos_pulse_abs_enc2 = 0;
  float pos_rad_jnt_enc2 = 0;
  float vel_rad_s_jnt_enc2 = 0;

  friend bool operator==(const FbDiagL2_1Entry&, const FbDiagL2_1Entry&) = default;
};

template <>
struct Schema<FbDiagL2_1Entry> {
  using T = FbDiagL2_1Entry;
  static constexpr TypeInfo info{.name = "FbDiagL2_1Entry", .module = "fb_diag_l2_1entry", .id = 0x0128};
  static constexpr auto fields = FieldList{
      field("nid", &T::nid),
      field("status_word", &T::status_word),
      field("pos_source_active", &T::pos_source_active),
      field("valid_enc1", &T::valid_enc1),
      field("valid_enc2", &T::valid_enc2),
      field("pos_rad_jnt_sv", &T::pos_rad_jnt_sv),
      field("pos_rad_jnt_fb", &T::pos_rad_jnt_fb),
      field("pos_rad_jnt_err", &T::pos_rad_jnt_err),
      field("pos_pulse_raw_enc1", &T::pos_pulse_raw_enc1),
      field("theta_pulse_enc1_single_offset", &T::theta_pulse_enc1_single_offset),
      field("pos_pulse_abs_enc1", &T::pos_pulse_abs_enc1),
      field("pos_rad_jnt_enc1", &T::pos_rad_jnt_enc1),
      field("vel_rad_s_jnt_enc1", &T::vel_rad_s_jnt_enc1),
      field("pos_pulse_raw_enc2", &T::pos_pulse_raw_enc2),
      field("pos_pulse_raw_reversed_enc2", &T::pos_pulse_raw_reversed_enc2),
      field("pos_pulse_abs_enc2", &T::pos_pulse_abs_enc2),
      field("pos_rad_jnt_enc2", &T::pos_rad_jnt_enc2),
      field("vel_rad_s_jnt_enc2", &T::vel_rad_s_jnt_enc2),
  };
};

// The state of the encoder-1 and encoder-2 calibrations.
struct FbDiagL2_2Entry {
  // The widths total 65 bytes: 9 up to enc1_calib_success, 24 for six floats, 4 for the encoder-2
  // status fields and 28 for the seven fields after them. The struct usually takes 68 in memory.
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
  // Error code, state and success for encoder 1 have the same widths and order as the encoder-2
  // trio further down, but those are named status and valid. The differing names are part of the
  // schema, so renaming one to match the other changes the field name that readers see.
  std::uint16_t enc1_calib_error_code = 0;
  std::uint8_t enc1_calib_state = 0;
  std::uint8_t enc1_calib_success = 0;
  float e_theta_rad_open = 0;
  float e_theta_rad_enc1_use = 0;
  float id_a_fb = 0;
  // In radians, while the two verify values after it are in degrees. Convert before comparing: 1
  // degree is about 0.01745 rad.
  float enc1_elec_zero_offset_rad = 0;
  float enc1_verify_dc_deg = 0;
  float enc1_verify_ac_deg = 0;
  std::uint16_t enc2_calib_error_code = 0;
  std::uint8_t enc2_calib_status = 0;
  std::uint8_t enc2_calib_valid = 0;
  // Both joint positions are in radians, but the bias, range and backlash of encoder 2 that follow
  // are in degrees. A difference of 0.02 rad between the two positions is about 1.15 degrees.
  float pos_rad_jnt_enc1 = 0;
  float pos_rad_jnt_enc2 = 0;
  float enc2_calib_bias_deg = 0;
  float iq_a_fb = 0;
  // A signed integer among floats. Reading it through a float member would misinterpret its bits
  // even though both are four bytes wide.
  std::int32_t enc2_offset_raw = 0;
  float enc2_range_deg = 0;
  float enc2_backlash_deg = 0;

  friend bool operator==(const FbDiagL2_2Entry&, const FbDiagL2_2Entry&) = default;
};

template <>
struct Schema<FbDiagL2_2Entry> {
  using T = FbDiagL2_2Entry;
  static constexpr TypeInfo info{.name = "FbDiagL2_2Entry", .module = "fb_diag_l2_2entry", .id = 0x012A};
  static constexpr auto fields = FieldList{
      field("nid", &T::nid),
      field("status_word", &T::status_word),
      field("enc1_calib_error_code", &T::enc1_calib_error_code),
      field("enc1_calib_state", &T::enc1_calib_state),
      field("enc1_calib_success", &T::enc1_calib_success),
      field("e_theta_rad_open", &T::e_theta_rad_open),
      field("e_theta_rad_enc1_use", &T::e_theta_rad_enc1_use),
      field("id_a_fb", &T::id_a_fb),
      field("enc1_elec_zero_offset_rad", &T::enc1_elec_zero_offset_rad),
      field("enc1_verify_dc_deg", &T::enc1_verify_dc_deg),
      field("enc1_verify_ac_deg", &T::enc1_verify_ac_deg),
      field("enc2_calib_error_code", &T::enc2_calib_error_code),
      field("enc2_calib_status", &T::enc2_calib_status),
      field("enc2_calib_valid", &T::enc2_calib_valid),
      field("pos_rad_jnt_enc1", &T::pos_rad_jnt_enc1),
      field("pos_rad_jnt_enc2", &T::pos_rad_jnt_enc2),
      field("enc2_calib_bias_deg", &T::enc2_calib_bias_deg),
      field("iq_a_fb", &T::iq_a_fb),
      field("enc2_offset_raw", &T::enc2_offset_raw),
      field("enc2_range_deg", &T::enc2_range_deg),
      field("enc2_backlash_deg", &T::enc2_backlash_deg),
  };
};

// Position, velocity, torque and q-axis current, setpoint against feedback.
struct FbDiagL2_3Entry {
  // Eight floats after nid and status_word make 37 bytes of fields, usually 40 in memory. Unlike
  // group 0 it has no err fields, error code or temperature, so those have to come from another
  // group or from the tracking entry.
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
  float pos_rad_jnt_sv = 0;
  float pos_rad_jnt_fb = 0;
  float vel_rad_s_jnt_sv = 0;
  float vel_rad_s_jnt_fb = 0;
  float torque_nm_jnt_sv = 0;
  float torque_nm_jnt_fb = 0;
  float iq_a_sv = 0;
  float iq_a_fb = 0;

  friend bool operator==(const FbDiagL2_3Entry&, const FbDiagL2_3Entry&) = default;
};

template <>
struct Schema<FbDiagL2_3Entry> {
  using T = FbDiagL2_3Entry;
  static constexpr TypeInfo info{.name = "FbDiagL2_3Entry", .module = "fb_diag_l2_3entry", .id = 0x012C};
  static constexpr auto fields = FieldList{
      field("nid", &T::nid),
      field("status_word", &T::status_word),
      field("pos_rad_jnt_sv", &T::pos_rad_jnt_sv),
      field("pos_rad_jnt_fb", &T::pos_rad_jnt_fb),
      field("vel_rad_s_jnt_sv", &T::vel_rad_s_jnt_sv),
      field("vel_rad_s_jnt_fb", &T::vel_rad_s_jnt_fb),
      field("torque_nm_jnt_sv", &T::torque_nm_jnt_sv),
      field("torque_nm_jnt_fb", &T::torque_nm_jnt_fb),
      field("iq_a_sv", &T::iq_a_sv),
      field("iq_a_fb", &T::iq_a_fb),
  };
};

// Leaves out position, velocity and torque and adds per-joint communication figures. The field
// widths total 24 bytes, against a usual 28 in memory.
struct JointDiagnosticsEntry {
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
  float current = 0;
  float vbus_v_fb = 0;
  float mcu_temp_c_fb = 0;
  std::uint16_t error_code_current = 0;
  // The type admits values up to 255, so nothing in the struct itself limits the percentage to
  // 100. The default of 0 reads as no responses at all, not as unknown.
  std::uint8_t comm_response_rate_pct = 0;
  // For the timeouts between two samples, subtract as std::uint32_t: going from 4294967295 to 4
  // gives 5, whereas a wider signed subtraction would give a large negative number.
  std::uint32_t comm_timeout_total = 0;

  friend bool operator==(const JointDiagnosticsEntry&, const JointDiagnosticsEntry&) = default;
};

template <>
struct Schema<JointDiagnosticsEntry> {
  using T = JointDiagnosticsEntry;
  static constexpr TypeInfo info{.name = "JointDiagnosticsEntry", .module = "joint_diagnostics_entry", .id = 0x014B};
  static constexpr auto fields = FieldList{
      field("nid", &T::nid),
      field("status_word", &T::status_word),
      field("current", &T::current),
      field("vbus_v_fb", &T::vbus_v_fb),
      field("mcu_temp_c_fb", &T::mcu_temp_c_fb),
      field("error_code_current", &T::error_code_current),
      field("comm_response_rate_pct", &T::comm_response_rate_pct),
      field("comm_timeout_total", &T::comm_timeout_total),
  };
};

// ---- frames --------------------------------------------------------------------------------

template <>
struct JointsFrameInfo<FbMotionEntry> {
  // These specializations supply each frame's identity, since all six share one template. Each has
  // to be declared before anything instantiates JointsFrameInfo for its entry type; a later one
  // would make the program ill-formed, and the compiler need not report it.
  static constexpr TypeInfo info{.name = "FbMotionFrame", .module = "fb_motion_frame", .id = 0x0121};
};
template <>
struct JointsFrameInfo<FbTrackingEntry> {
  static constexpr TypeInfo info{.name = "FbTrackingFrame", .module = "fb_tracking_frame", .id = 0x0125};
};
template <>
struct JointsFrameInfo<FbDiagL2_0Entry> {
  static constexpr TypeInfo info{.name = "FbDiagL2_0Frame", .module = "fb_diag_l2_0frame", .id = 0x0127};
};
template <>
struct JointsFrameInfo<FbDiagL2_1Entry> {
  static constexpr TypeInfo info{.name = "FbDiagL2_1Frame", .module = "fb_diag_l2_1frame", .id = 0x0129};
};
template <>
struct JointsFrameInfo<FbDiagL2_2Entry> {
  static constexpr TypeInfo info{.name = "FbDiagL2_2Frame", .module = "fb_diag_l2_2frame", .id = 0x012B};
};
template <>
struct JointsFrameInfo<FbDiagL2_3Entry> {
  // A further group needs the same set of additions: entry struct, Schema, a specialization like
  // this one with an unused id, a frame alias, and the two extern lines at the end for entry and
  // frame.
  static constexpr TypeInfo info{.name = "FbDiagL2_3Frame", .module = "fb_diag_l2_3frame", .id = 0x012D};
};

using FbMotionFrame = JointsFrame<FbMotionEntry>;
using FbTrackingFrame = JointsFrame<FbTrackingEntry>;
using FbDiagL2_0Frame = JointsFrame<FbDiagL2_0Entry>;
using FbDiagL2_1Frame = JointsFrame<FbDiagL2_1Entry>;
using FbDiagL2_2Frame = JointsFrame<FbDiagL2_2Entry>;
using FbDiagL2_3Frame = JointsFrame<FbDiagL2_3Entry>;

// The real-time stream and the joint diagnostics carry the common header instead of `seq`.
struct RealtimeStreamFrame {
  FrameHeader header;
  // Separate from joints.size(): appending to the vector does not update it, so whoever fills the
  // frame sets both. Eight bits allow at most 255, and 256 would wrap to 0.
  std::uint8_t num_joints = 0;
  std::vector<RealtimeStreamEntry> joints;

  friend bool operator==(const RealtimeStreamFrame&, const RealtimeStreamFrame&) = default;
};

template <>
struct Schema<RealtimeStreamFrame> {
  using T = RealtimeStreamFrame;
  // This frame has a full Schema of its own, with the field list spelled out, instead of a
  // JointsFrameInfo specialization, yet its id still follows its entry's: 0x0122, then 0x0123.
  static constexpr TypeInfo info{.name = "RealtimeStreamFrame", .module = "realtime_stream_frame", .id = 0x0123};
  static constexpr auto fields = FieldList{
      field("header", &T::header),
      field("num_joints", &T::num_joints),
      field("joints", &T::joints),
  };
};

struct JointDiagnosticsFrame {
  FrameHeader header;
  std::uint8_t num_joints = 0;
  std::vector<JointDiagnosticsEntry> joints;
  // Comes after the variable-length joints in the field list, so its place in an encoded frame
  // depends on the number of joints. At 24 bytes of fields per entry, 20 joints put 480 bytes
  // ahead of it, and it has no fixed offset to read from.
  Hand2CommSummary comm;

  friend bool operator==(const JointDiagnosticsFrame&, const JointDiagnosticsFrame&) = default;
};

template <>
struct Schema<JointDiagnosticsFrame> {
  using T = JointDiagnosticsFrame;
  static constexpr TypeInfo info{.name = "JointDiagnosticsFrame", .module = "joint_diagnostics_frame", .id = 0x014C};
  static constexpr auto fields = FieldList{
      field("header", &T::header),
      field("num_joints", &T::num_joints),
      field("joints", &T::joints),
      field("comm", &T::comm),
  };
};

}  // namespace zarn::core::schemas

// Entry and frame are listed in pairs because either can be a payload by itself. The frame aliases
// name JointsFrame instances, so each line here refers to the template instance for that entry
// type.
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbMotionEntry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbMotionFrame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::RealtimeStreamEntry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::RealtimeStreamFrame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbTrackingEntry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbTrackingFrame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbDiagL2_0Entry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbDiagL2_0Frame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbDiagL2_1Entry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbDiagL2_1Frame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbDiagL2_2Entry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbDiagL2_2Frame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbDiagL2_3Entry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbDiagL2_3Frame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::JointDiagnosticsEntry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::JointDiagnosticsFrame)
