#pragma once
// The payload types the simulated devices send and read, as core's schemas declare them, their schema ids, and
// the two postcard helpers the device side uses.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/comm_diagnostics.hpp"
#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/device_info.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/joint_feedback.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/core/schemas/primitives.hpp"
#include "zarn/core/schemas/stream_rate.hpp"
#include "zarn/core/schemas/tactile.hpp"

namespace zarn::sim::wire {

using core::schemas::EmfCalibrationData;
using core::schemas::EmfChannelCalibration;
using core::schemas::EmfRawData;
using core::schemas::FrameHeader;
using core::schemas::HandJointCommand;
using core::schemas::HandJointStates;
using core::schemas::ImuData;
using core::schemas::JointCommand;
using core::schemas::JointCommandFrame;
using core::schemas::MitParam;
using core::schemas::MitParams;
using core::schemas::RateCapabilities;
using core::schemas::RateCapability;
using core::schemas::RateRequest;
using core::schemas::RealtimeStreamEntry;
using core::schemas::RealtimeStreamFrame;
using core::schemas::TactileFrame;
using core::schemas::TactileGloveDeviceInfo;
using core::schemas::TactileGloveDiagnostics;
using core::schemas::TactileGloveFrame;
using core::schemas::TactileGloveStatus;
using core::schemas::TactileZones;

template <class T>
inline constexpr std::uint16_t kIdOf = *core::schemas::schema_id_of<T>();

// ---- Schema ids ----
inline constexpr std::uint16_t kU8 = kIdOf<std::uint8_t>;
inline constexpr std::uint16_t kU16 = kIdOf<std::uint16_t>;
inline constexpr std::uint16_t kU32 = kIdOf<std::uint32_t>;
inline constexpr std::uint16_t kF32 = kIdOf<float>;
inline constexpr std::uint16_t kBool = kIdOf<bool>;
inline constexpr std::uint16_t kString = kIdOf<std::string>;
inline constexpr std::uint16_t kBytes = kIdOf<std::vector<std::uint8_t>>;
inline constexpr std::uint16_t kTactileFrame = kIdOf<TactileFrame>;
inline constexpr std::uint16_t kTactileZones = kIdOf<TactileZones>;
inline constexpr std::uint16_t kEmfRawData = kIdOf<EmfRawData>;
inline constexpr std::uint16_t kImuData = kIdOf<ImuData>;
inline constexpr std::uint16_t kEmfCalibrationData = kIdOf<EmfCalibrationData>;
inline constexpr std::uint16_t kMitParams = kIdOf<MitParams>;
inline constexpr std::uint16_t kHandCommDiagnostics = kIdOf<core::schemas::HandCommunicationDiagnostics>;
inline constexpr std::uint16_t kEffortLimitVec = kIdOf<core::schemas::EffortLimitVec>;
inline constexpr std::uint16_t kControlModeVec = kIdOf<core::schemas::ControlModeVec>;
inline constexpr std::uint16_t kHwVersion = kIdOf<core::schemas::HwVersion>;
inline constexpr std::uint16_t kRealtimeStreamFrame = kIdOf<RealtimeStreamFrame>;
inline constexpr std::uint16_t kJointCommandFrame = kIdOf<JointCommandFrame>;
inline constexpr std::uint16_t kHandJointStates = kIdOf<HandJointStates>;
inline constexpr std::uint16_t kHandJointCommand = kIdOf<HandJointCommand>;
inline constexpr std::uint16_t kTactileGloveStatus = kIdOf<TactileGloveStatus>;
inline constexpr std::uint16_t kTactileGloveFrame = kIdOf<TactileGloveFrame>;
inline constexpr std::uint16_t kTactileGloveDiagnostics = kIdOf<TactileGloveDiagnostics>;
inline constexpr std::uint16_t kTactileGloveDeviceInfo = kIdOf<TactileGloveDeviceInfo>;
inline constexpr std::uint16_t kRateCapabilities = kIdOf<RateCapabilities>;
inline constexpr std::uint16_t kRateRequest = kIdOf<RateRequest>;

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
