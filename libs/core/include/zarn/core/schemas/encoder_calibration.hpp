/*
 * Carries encoder calibration diagnostics, calibration results and the request and reply of a
 * chunked data read as plain value structs, each described by a Schema. The diagnostic entries are
 * also wrapped by the JointsFrame template, which takes the name and id of each frame type from a
 * JointsFrameInfo specialization. A calibration read goes by windows: a JointCalibReq names a data
 * set and a byte range, and a JointCalibChunk brings back the same identifying fields with the
 * bytes. Derived-looking values are stored as received; nothing here computes or checks them.
 */
#pragma once
// Encoder calibration of a robotic hand's joint controllers: the level-3 diagnostic groups 0 to 2,
// the per-joint calibration results of both encoders, and the chunked calibration-data read.
// Names as for the feedback entries; `e_theta` is the electrical angle, `alpha` / `beta` the
// stationary-frame axes, `u` / `v` / `w` the motor phases.

#include <cstdint>
#include <tuple>
#include <vector>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/joints_frame.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

// Encoder-1 calibration in detail.
struct FbDiagL3_0Entry {
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
  std::uint16_t enc1_calib_error_code = 0;
  std::uint8_t enc1_calib_state = 0;
  // Angles come in two units in this struct: the `e_theta` fields are in radians, the
  // `enc1_verify` fields in degrees. Convert before comparing, for example 0.0175 rad is about 1
  // degree.
  float e_theta_rad_open = 0;
  float e_theta_rad_enc1_use = 0;
  float e_theta_rad_active = 0;
  // The raw and the wrapped error are two stored numbers. Nothing here derives one from the other,
  // so setting only one leaves the pair inconsistent.
  std::int32_t enc1_calib_err_raw = 0;
  std::int32_t enc1_calib_err_wrap = 0;
  float vd_v_out = 0;
  float vq_v_out = 0;
  // A float next to `iq_a_fb`, and not an identifier despite how it is spelled.
  float id_a_fb = 0;
  float iq_a_fb = 0;
  float i_u_a_fb = 0;
  float i_v_a_fb = 0;
  float i_w_a_fb = 0;
  std::int32_t pos_pulse_raw_enc1 = 0;
  float enc1_elec_zero_offset_rad = 0;
  float enc1_verify_dc_deg = 0;
  float enc1_verify_ac_deg = 0;
  std::int32_t pos_pulse_raw_enc2 = 0;
  float pos_rad_jnt_enc2 = 0;
  // This and the next two are bytes, not bools, so a value other than 0 or 1 is kept as it came.
  // Equality therefore tells 1 from 2, although both are true in a condition.
  std::uint8_t enc1_calib_success = 0;
  std::uint8_t enc1_calib_dir_reversed = 0;
  std::uint8_t enc1_e_theta_valid = 0;

  friend bool operator==(const FbDiagL3_0Entry&, const FbDiagL3_0Entry&) = default;
};

template <>
struct Schema<FbDiagL3_0Entry> {
  using T = FbDiagL3_0Entry;
  // The entry has an id of its own, and its frame type uses the next number: 0x012E here, 0x012F
  // for the frame. The other two groups follow the same pattern. The module text is a literal with
  // no underscore before "entry"; it is not derived from the name, so tidying it would change what
  // users of TypeInfo see.
  static constexpr TypeInfo info{.name = "FbDiagL3_0Entry", .module = "fb_diag_l3_0entry", .id = 0x012E};
  // Written in the declaration order of the struct. With this many members of the same type, a key
  // paired with the wrong member still compiles, so check both halves of a line when adding one.
  static constexpr auto fields = FieldList{
      field("nid", &T::nid),
      field("status_word", &T::status_word),
      field("enc1_calib_error_code", &T::enc1_calib_error_code),
      field("enc1_calib_state", &T::enc1_calib_state),
      field("e_theta_rad_open", &T::e_theta_rad_open),
      field("e_theta_rad_enc1_use", &T::e_theta_rad_enc1_use),
      field("e_theta_rad_active", &T::e_theta_rad_active),
      field("enc1_calib_err_raw", &T::enc1_calib_err_raw),
      field("enc1_calib_err_wrap", &T::enc1_calib_err_wrap),
      field("vd_v_out", &T::vd_v_out),
      field("vq_v_out", &T::vq_v_out),
      field("id_a_fb", &T::id_a_fb),
      field("iq_a_fb", &T::iq_a_fb),
      field("i_u_a_fb", &T::i_u_a_fb),
      field("i_v_a_fb", &T::i_v_a_fb),
      field("i_w_a_fb", &T::i_w_a_fb),
      field("pos_pulse_raw_enc1", &T::pos_pulse_raw_enc1),
      field("enc1_elec_zero_offset_rad", &T::enc1_elec_zero_offset_rad),
      field("enc1_verify_dc_deg", &T::enc1_verify_dc_deg),
      field("enc1_verify_ac_deg", &T::enc1_verify_ac_deg),
      field("pos_pulse_raw_enc2", &T::pos_pulse_raw_enc2),
      field("pos_rad_jnt_enc2", &T::pos_rad_jnt_enc2),
      field("enc1_calib_success", &T::enc1_calib_success),
      field("enc1_calib_dir_reversed", &T::enc1_calib_dir_reversed),
      field("enc1_e_theta_valid", &T::enc1_e_theta_valid),
  };
};

// Encoder-2 calibration in detail.
struct FbDiagL3_1Entry {
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
  std::uint16_t enc2_calib_error_code = 0;
  std::uint8_t enc2_calib_status = 0;
  std::uint8_t enc2_calib_valid = 0;
  std::uint8_t enc1_calib_success = 0;
  std::uint8_t enc2_dir_reversed = 0;
  // Joint positions are in radians, but the range, backlash, travel and usable limits below are in
  // degrees. A position of 1.57 has to become about 90 before it is tested against those limits.
  float pos_rad_jnt_enc1 = 0;
  float pos_rad_jnt_enc2 = 0;
  float enc2_calib_bias_deg = 0;
  float vel_rad_s_jnt_fb = 0;
  float iq_a_fb = 0;
  // Pulse counts are signed 32-bit integers and are held apart from the angles. The struct
  // contains no scale between the two, so one cannot be computed from the other with these fields
  // alone.
  std::int32_t pos_pulse_raw_enc1 = 0;
  std::int32_t pos_pulse_raw_enc2 = 0;
  std::int32_t pos_pulse_raw_reversed_enc2 = 0;
  std::int32_t pos_pulse_abs_enc2 = 0;
  std::int32_t enc2_offset_raw = 0;
  float enc2_range_deg = 0;
  float enc2_backlash_deg = 0;
  float enc2_max_travel_deg = 0;
  // The upper and lower usable limits are independent values. Nothing ensures that up is greater
  // than down, and both are 0 in a default entry, which would describe an empty range.
  float enc2_usable_pos_up_deg = 0;
  float enc2_usable_pos_down_deg = 0;

  friend bool operator==(const FbDiagL3_1Entry&, const FbDiagL3_1Entry&) = default;
};

template <>
struct Schema<FbDiagL3_1Entry> {
  using T = FbDiagL3_1Entry;
  static constexpr TypeInfo info{.name = "FbDiagL3_1Entry", .module = "fb_diag_l3_1entry", .id = 0x0130};
  static constexpr auto fields = FieldList{
      field("nid", &T::nid),
      field("status_word", &T::status_word),
      field("enc2_calib_error_code", &T::enc2_calib_error_code),
      field("enc2_calib_status", &T::enc2_calib_status),
      field("enc2_calib_valid", &T::enc2_calib_valid),
      field("enc1_calib_success", &T::enc1_calib_success),
      field("enc2_dir_reversed", &T::enc2_dir_reversed),
      field("pos_rad_jnt_enc1", &T::pos_rad_jnt_enc1),
      field("pos_rad_jnt_enc2", &T::pos_rad_jnt_enc2),
      field("enc2_calib_bias_deg", &T::enc2_calib_bias_deg),
      field("vel_rad_s_jnt_fb", &T::vel_rad_s_jnt_fb),
      field("iq_a_fb", &T::iq_a_fb),
      field("pos_pulse_raw_enc1", &T::pos_pulse_raw_enc1),
      field("pos_pulse_raw_enc2", &T::pos_pulse_raw_enc2),
      field("pos_pulse_raw_reversed_enc2", &T::pos_pulse_raw_reversed_enc2),
      field("pos_pulse_abs_enc2", &T::pos_pulse_abs_enc2),
      field("enc2_offset_raw", &T::enc2_offset_raw),
      field("enc2_range_deg", &T::enc2_range_deg),
      field("enc2_backlash_deg", &T::enc2_backlash_deg),
      field("enc2_max_travel_deg", &T::enc2_max_travel_deg),
      field("enc2_usable_pos_up_deg", &T::enc2_usable_pos_up_deg),
      field("enc2_usable_pos_down_deg", &T::enc2_usable_pos_down_deg),
  };
};

// Field-oriented control detail.
struct FbDiagL3_2Entry {
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
  float e_theta_rad_active = 0;
  float e_vel_rad_s = 0;
  // Electrical speed appears twice, as rad/s above and as Hz here, related by a factor of 2 * pi:
  // 314.16 rad/s is about 50 Hz. Both are stored, so code that fills an entry has to set both.
  float e_freq_hz = 0;
  float id_a_sv = 0;
  float id_a_fb = 0;
  // The error is carried beside the set value and the feedback and not recomputed from them, here
  // and in the `iq` group below. Changing one of the three leaves the others stale.
  float id_a_err = 0;
  float iq_a_sv = 0;
  float iq_a_fb = 0;
  float iq_a_err = 0;
  float i_alpha_a_fb = 0;
  float i_beta_a_fb = 0;
  float i_mag_a_fb = 0;
  float vd_v_out = 0;
  float vq_v_out = 0;
  float v_alpha_v_out = 0;
  float v_beta_v_out = 0;
  float v_mag_duty_pct = 0;
  float duty_u = 0;
  float duty_v = 0;
  float duty_w = 0;
  float vbus_v_fb = 0;

  friend bool operator==(const FbDiagL3_2Entry&, const FbDiagL3_2Entry&) = default;
};

template <>
struct Schema<FbDiagL3_2Entry> {
  using T = FbDiagL3_2Entry;
  static constexpr TypeInfo info{.name = "FbDiagL3_2Entry", .module = "fb_diag_l3_2entry", .id = 0x0132};
  static constexpr auto fields = FieldList{
      field("nid", &T::nid),
      field("status_word", &T::status_word),
      field("e_theta_rad_active", &T::e_theta_rad_active),
      field("e_vel_rad_s", &T::e_vel_rad_s),
      field("e_freq_hz", &T::e_freq_hz),
      field("id_a_sv", &T::id_a_sv),
      field("id_a_fb", &T::id_a_fb),
      field("id_a_err", &T::id_a_err),
      field("iq_a_sv", &T::iq_a_sv),
      field("iq_a_fb", &T::iq_a_fb),
      field("iq_a_err", &T::iq_a_err),
      field("i_alpha_a_fb", &T::i_alpha_a_fb),
      field("i_beta_a_fb", &T::i_beta_a_fb),
      field("i_mag_a_fb", &T::i_mag_a_fb),
      field("vd_v_out", &T::vd_v_out),
      field("vq_v_out", &T::vq_v_out),
      field("v_alpha_v_out", &T::v_alpha_v_out),
      field("v_beta_v_out", &T::v_beta_v_out),
      field("v_mag_duty_pct", &T::v_mag_duty_pct),
      field("duty_u", &T::duty_u),
      field("duty_v", &T::duty_v),
      field("duty_w", &T::duty_w),
      field("vbus_v_fb", &T::vbus_v_fb),
  };
};

// These specializations give JointsFrame the identity of each frame, which the template cannot
// work out from the entry type. Each must be declared before anything instantiates the info for
// its entry, because C++ does not allow a specialization after the first implicit use. A new entry
// type needs its own specialization with an unused id.
template <>
struct JointsFrameInfo<FbDiagL3_0Entry> {
  static constexpr TypeInfo info{.name = "FbDiagL3_0Frame", .module = "fb_diag_l3_0frame", .id = 0x012F};
};
template <>
struct JointsFrameInfo<FbDiagL3_1Entry> {
  static constexpr TypeInfo info{.name = "FbDiagL3_1Frame", .module = "fb_diag_l3_1frame", .id = 0x0131};
};
template <>
struct JointsFrameInfo<FbDiagL3_2Entry> {
  static constexpr TypeInfo info{.name = "FbDiagL3_2Frame", .module = "fb_diag_l3_2frame", .id = 0x0133};
};

using FbDiagL3_0Frame = JointsFrame<FbDiagL3_0Entry>;
using FbDiagL3_1Frame = JointsFrame<FbDiagL3_1Entry>;
using FbDiagL3_2Frame = JointsFrame<FbDiagL3_2Entry>;

// ---- calibration results -------------------------------------------------------------------

struct Enc1CalibResult {
  std::uint8_t success = 0;
  // Only 8 bits, while `system_error_code` below has 16, as does `enc1_calib_error_code` in
  // FbDiagL3_0Entry. Copying a 16-bit code into this field drops its high byte: 0x0123 would
  // become 0x23.
  std::uint8_t enc1_error_code = 0;
  float verify_dc_deg = 0;
  float verify_ac_deg = 0;
  // A signed integer, unlike the float `enc1_elec_zero_offset_rad` in FbDiagL3_0Entry. The two are
  // not interchangeable, even though an assignment between them would compile.
  std::int32_t electrical_zero_offset = 0;
  std::uint16_t system_error_code = 0;

  friend bool operator==(const Enc1CalibResult&, const Enc1CalibResult&) = default;
};

template <>
struct Schema<Enc1CalibResult> {
  using T = Enc1CalibResult;
  static constexpr TypeInfo info{.name = "Enc1CalibResult", .module = "enc1_calib_result", .id = 0x0114};
  static constexpr auto fields = FieldList{
      field("success", &T::success),
      field("enc1_error_code", &T::enc1_error_code),
      field("verify_dc_deg", &T::verify_dc_deg),
      field("verify_ac_deg", &T::verify_ac_deg),
      field("electrical_zero_offset", &T::electrical_zero_offset),
      field("system_error_code", &T::system_error_code),
  };
};

struct Enc1CalibResultVec {
  // An element has no field saying which joint it belongs to, so only its position can tell. Keep
  // failed results in place, because removing one would shift every later joint.
  std::vector<Enc1CalibResult> joints;

  friend bool operator==(const Enc1CalibResultVec&, const Enc1CalibResultVec&) = default;
};

template <>
struct Schema<Enc1CalibResultVec> {
  static constexpr TypeInfo info{.name = "Enc1CalibResultVec", .module = "enc1_calib_result_vec", .id = 0x011C};
  static constexpr auto fields = FieldList{field("joints", &Enc1CalibResultVec::joints)};
};

// Reports a status byte and a range where Enc1CalibResult has a success byte and verification
// angles, so the two need separate handling. Do not read `enc2_status` with the rules for
// `success`.
struct Enc2CalibResult {
  std::uint8_t enc2_status = 0;
  std::uint8_t enc2_error_code = 0;
  float enc2_range_deg = 0;
  std::uint16_t system_error_code = 0;

  friend bool operator==(const Enc2CalibResult&, const Enc2CalibResult&) = default;
};

template <>
struct Schema<Enc2CalibResult> {
  using T = Enc2CalibResult;
  static constexpr TypeInfo info{.name = "Enc2CalibResult", .module = "enc2_calib_result", .id = 0x0117};
  static constexpr auto fields = FieldList{
      field("enc2_status", &T::enc2_status),
      field("enc2_error_code", &T::enc2_error_code),
      field("enc2_range_deg", &T::enc2_range_deg),
      field("system_error_code", &T::system_error_code),
  };
};

struct Enc2CalibResultVec {
  // As with the encoder-1 list, position is the only link to a joint. Check that both lists have
  // the same length before pairing them by index.
  std::vector<Enc2CalibResult> joints;

  friend bool operator==(const Enc2CalibResultVec&, const Enc2CalibResultVec&) = default;
};

template <>
struct Schema<Enc2CalibResultVec> {
  static constexpr TypeInfo info{.name = "Enc2CalibResultVec", .module = "enc2_calib_result_vec", .id = 0x011F};
  static constexpr auto fields = FieldList{field("joints", &Enc2CalibResultVec::joints)};
};

// ---- chunked calibration-data read ---------------------------------------------------------

// A byte window (`off`, `len`) of the data set named by `kind` and `sid`.
struct JointCalibReq {
  std::uint8_t kind = 0;
  std::uint32_t sid = 0;
  // A 32-bit offset with a 16-bit length means one request covers at most 65535 bytes. Reading
  // 150000 bytes takes at least three windows: 65535 at 0, 65535 at 65535, and 18930 at 131070.
  // Compute `off + len` in 64 bits, since near the top of the range the sum does not fit in 32.
  std::uint32_t off = 0;
  std::uint16_t len = 0;

  friend bool operator==(const JointCalibReq&, const JointCalibReq&) = default;
};

template <>
struct Schema<JointCalibReq> {
  using T = JointCalibReq;
  // Ids 0x0156 and 0x0157 are 342 and 343, directly below the left-out 344 and 345 in
  // convertible.hpp, so request and reply both belong to the conversion table.
  static constexpr TypeInfo info{.name = "JointCalibReq", .module = "joint_calib_req", .id = 0x0156};
  static constexpr auto fields = FieldList{
      field("kind", &T::kind),
      field("sid", &T::sid),
      field("off", &T::off),
      field("len", &T::len),
  };
};

// The reply: `len` is carried as sent, not tied to the length of `payload`.
struct JointCalibChunk {
  std::uint8_t status = 0;
  std::uint8_t nid = 0;
  // `kind`, `sid` and `off` have the same types as in the request, so a reader can compare them to
  // match a reply to the window it asked for.
  std::uint8_t kind = 0;
  std::uint32_t sid = 0;
  std::uint32_t off = 0;
  std::uint16_t len = 0;
  // Use the size of this vector as the bound when copying, not `len`. A chunk with `len` 200 and
  // 180 bytes here is a valid value of this type, and trusting `len` would read 20 bytes past the
  // end.
  std::vector<std::uint8_t> payload;

  friend bool operator==(const JointCalibChunk&, const JointCalibChunk&) = default;
};

template <>
struct Schema<JointCalibChunk> {
  using T = JointCalibChunk;
  static constexpr TypeInfo info{.name = "JointCalibChunk", .module = "joint_calib_chunk", .id = 0x0157};
  // The entries run left to right and then down, in declaration order, with the variable-length
  // payload last. The six values before it add up to 1 + 1 + 1 + 4 + 4 + 2 = 13 bytes.
  static constexpr auto fields = FieldList{
      field("status", &T::status), field("nid", &T::nid), field("kind", &T::kind),       field("sid", &T::sid),
      field("off", &T::off),       field("len", &T::len), field("payload", &T::payload),
  };
};

}  // namespace zarn::core::schemas

// The three frame aliases are listed along with their entries, because each JointsFrame
// instantiation is a type of its own. A new diagnostic group therefore needs two lines here.
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbDiagL3_0Entry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbDiagL3_0Frame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbDiagL3_1Entry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbDiagL3_1Frame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbDiagL3_2Entry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FbDiagL3_2Frame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::Enc1CalibResult)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::Enc1CalibResultVec)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::Enc2CalibResult)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::Enc2CalibResultVec)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::JointCalibReq)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::JointCalibChunk)
