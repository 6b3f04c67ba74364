#pragma once
// Stand-ins for the payload types that the simulated devices send or read and that the schema list does not
// declare yet. Each struct holds its type's fields in declaration order; its write_postcard / read_postcard
// pair (found by the generic postcard functions) is exactly the type's postcard form. Call sites use only
// core::serialize_postcard and core::deserialize_postcard, so when a type is declared in core's schemas its
// stand-in here gives way to a `using` of the declared type and nothing else changes.
//
// Types already declared are used as they are: FrameHeader, Vector3F64, Quaternion_for_double and the
// primitive payloads.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/common.hpp"

namespace zarn::sim::wire {

using core::schemas::FrameHeader;

// ---- Schema ids ----
inline constexpr std::uint16_t kU8 = 1;
inline constexpr std::uint16_t kU16 = 2;
inline constexpr std::uint16_t kU32 = 3;
inline constexpr std::uint16_t kF32 = 9;
inline constexpr std::uint16_t kBool = 11;
inline constexpr std::uint16_t kString = 12;
inline constexpr std::uint16_t kBytes = 17;
inline constexpr std::uint16_t kTactileFrame = 256;
inline constexpr std::uint16_t kTactileZones = 258;
inline constexpr std::uint16_t kEmfRawData = 260;
inline constexpr std::uint16_t kImuData = 261;
inline constexpr std::uint16_t kEmfCalibrationData = 266;
inline constexpr std::uint16_t kMitParams = 280;
inline constexpr std::uint16_t kHandCommDiagnostics = 282;
inline constexpr std::uint16_t kEffortLimitVec = 324;
inline constexpr std::uint16_t kControlModeVec = 325;
inline constexpr std::uint16_t kHwVersion = 283;
inline constexpr std::uint16_t kRealtimeStreamFrame = 291;
inline constexpr std::uint16_t kJointCommandFrame = 315;
inline constexpr std::uint16_t kHandJointStates = 529;
inline constexpr std::uint16_t kHandJointCommand = 530;
inline constexpr std::uint16_t kTactileGloveStatus = 533;
inline constexpr std::uint16_t kTactileGloveFrame = 544;
inline constexpr std::uint16_t kTactileGloveDiagnostics = 545;
inline constexpr std::uint16_t kTactileGloveDeviceInfo = 546;
inline constexpr std::uint16_t kRateCapabilities = 547;
inline constexpr std::uint16_t kRateRequest = 548;

// ---- Sent by the devices ----

struct TactileFrame {  // 256
  FrameHeader header;
  std::vector<float> data;
};
void write_postcard(core::PostcardWriter& w, const TactileFrame& v);

struct TactileZones {  // 258
  FrameHeader header;
  std::vector<float> palm, thumb, index, middle, ring, pinky;
};
void write_postcard(core::PostcardWriter& w, const TactileZones& v);

struct EmfRawData {  // 260
  FrameHeader header;
  std::vector<float> data;
};
void write_postcard(core::PostcardWriter& w, const EmfRawData& v);

struct ImuData {  // 261
  FrameHeader header;
  core::schemas::Quaternion_for_double orientation{0, 0, 0, 1};
  std::array<double, 9> orientation_covariance{};
  core::schemas::Vector3F64 angular_velocity;
  std::array<double, 9> angular_velocity_covariance{};
  core::schemas::Vector3F64 linear_acceleration;
  std::array<double, 9> linear_acceleration_covariance{};
};
void write_postcard(core::PostcardWriter& w, const ImuData& v);

struct EmfChannelCalibration {  // nested
  std::uint8_t channel_id = 0;
  std::array<float, 3> rx_coef{};
  std::array<float, 3> tx_coef{};
  std::array<float, 9> fixed_phase{};
};
struct EmfCalibrationData {  // 266
  std::vector<EmfChannelCalibration> channels;
};
void write_postcard(core::PostcardWriter& w, const EmfCalibrationData& v);

struct RealtimeStreamEntry {  // 290
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
  float pos_rad_jnt_fb = 0;
  float vel_rad_s_jnt_fb = 0;
  float effort = 0;
  float current = 0;
  float vbus_v_fb = 0;
  float mcu_temp_c_fb = 0;
  std::uint16_t error_code_current = 0;
};
struct RealtimeStreamFrame {  // 291
  FrameHeader header;
  std::uint8_t num_joints = 0;
  std::vector<RealtimeStreamEntry> joints;
};
void write_postcard(core::PostcardWriter& w, const RealtimeStreamFrame& v);

struct HandJointStates {  // 529
  FrameHeader header;
  std::vector<double> position, velocity, effort;
};
void write_postcard(core::PostcardWriter& w, const HandJointStates& v);

struct TactileGloveStatus {  // 533
  std::uint8_t state = 0;
  std::uint32_t last_frame_age_ms = 0;
};
void write_postcard(core::PostcardWriter& w, const TactileGloveStatus& v);

struct TactileGloveFrame {  // 544
  std::uint8_t handedness = 0;
  std::uint32_t sequence = 0;
  std::uint32_t timestamp_ms = 0;
  std::vector<float> pressure;
};
void write_postcard(core::PostcardWriter& w, const TactileGloveFrame& v);

struct TactileGloveDiagnostics {  // 545
  std::uint32_t uptime_ms = 0;
  std::uint64_t frame_count = 0;
  std::uint32_t crc_err_count = 0;
  std::uint32_t dropout_count = 0;
  std::uint32_t usb_reset_count = 0;
};
void write_postcard(core::PostcardWriter& w, const TactileGloveDiagnostics& v);

struct TactileGloveDeviceInfo {  // 546
  std::string serial;
  std::array<std::uint8_t, 4> hw_revision{};
  std::array<std::uint8_t, 4> fw_version{};
};
void write_postcard(core::PostcardWriter& w, const TactileGloveDeviceInfo& v);

struct RateCapability {  // nested
  std::string path;
  std::uint16_t native_hz = 0;
};
struct RateCapabilities {  // 547
  std::vector<RateCapability> entries;
};
void write_postcard(core::PostcardWriter& w, const RateCapabilities& v);

// ---- Sent and read back (GET and SET) ----

struct MitParam {  // 272
  float kp = 0;
  float kd = 0;
};
struct MitParams {  // 280
  std::vector<MitParam> joints;
};
void write_postcard(core::PostcardWriter& w, const MitParams& v);
bool read_postcard(core::PostcardReader& r, MitParams& v);

// ---- Read from the host ----

struct JointCommand {  // 314
  float position = 0;
  float velocity = 0;
  float effort = 0;
};
struct JointCommandFrame {  // 315
  std::uint32_t seq = 0;
  std::array<JointCommand, 20> joints{};
};
bool read_postcard(core::PostcardReader& r, JointCommandFrame& v);

struct HandJointCommand {  // 530
  std::uint32_t seq = 0;
  std::vector<double> position, velocity, effort;
};
bool read_postcard(core::PostcardReader& r, HandJointCommand& v);

struct RateRequest {  // 548
  std::string path;
  std::uint16_t hz = 0;
};
bool read_postcard(core::PostcardReader& r, RateRequest& v);

// The whole value decodes as T, with nothing left over.
template <class T>
std::optional<T> read_exactly(std::span<const std::uint8_t> bytes) {
  core::PostcardReader r(bytes);
  T v{};
  if (!core::postcard_get(r, v) || r.remaining() != 0) return std::nullopt;
  return v;
}

template <class T>
std::vector<std::uint8_t> encode(const T& v) {
  std::vector<std::uint8_t> out;
  core::serialize_postcard(v, out);
  return out;
}

}  // namespace zarn::sim::wire
