#pragma once
// The one list of schema types: every payload type in the order of ALL_SCHEMA_IDS, then the nested
// types. Every layer that is generic over the payload type dispatches through visit_schema; the
// schema-id name table is built from the same list.
// Adding a type: declare it in its family header and add it to the list below (and to the
// instantiation file of its family).

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zarn/core/schemas/comm_diagnostics.hpp"
#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/device_info.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/encoder_calibration.hpp"
#include "zarn/core/schemas/fingertip.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/core/schemas/joint_feedback.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/core/schemas/primitives.hpp"
#include "zarn/core/schemas/schema.hpp"
#include "zarn/core/schemas/stream_rate.hpp"
#include "zarn/core/schemas/tactile.hpp"
#include "zarn/core/schemas/telemetry.hpp"
#include "zarn/core/schemas/upgrade.hpp"
#include "zarn/core/schemas/vofa.hpp"

// Payload types, in the order of ALL_SCHEMA_IDS.
#define ZARN_SCHEMA_PAYLOAD_TYPES(X)       \
  X(std::uint8_t)                          \
  X(std::uint16_t)                         \
  X(std::uint32_t)                         \
  X(std::uint64_t)                         \
  X(std::int8_t)                           \
  X(std::int16_t)                          \
  X(std::int32_t)                          \
  X(std::int64_t)                          \
  X(float)                                 \
  X(double)                                \
  X(bool)                                  \
  X(std::string)                           \
  X(std::vector<std::uint8_t>)             \
  X(std::vector<std::uint16_t>)            \
  X(std::vector<std::int16_t>)             \
  X(std::vector<float>)                    \
  X(std::vector<double>)                   \
  X(::zarn::core::schemas::TactileFrame)   \
  X(::zarn::core::schemas::TactileRawFrame) \
  X(::zarn::core::schemas::TactileZones)   \
  X(::zarn::core::schemas::ZoneMap)        \
  X(::zarn::core::schemas::EmfRawData)     \
  X(::zarn::core::schemas::ImuData)        \
  X(::zarn::core::schemas::GloveMagnetometerData) \
  X(::zarn::core::schemas::EmfCalibrationData) \
  X(::zarn::core::schemas::DeviceLog)      \
  X(::zarn::core::schemas::MitParam)       \
  X(::zarn::core::schemas::Enc1CalibResult) \
  X(::zarn::core::schemas::JointEntry)     \
  X(::zarn::core::schemas::JointState)     \
  X(::zarn::core::schemas::Enc2CalibResult) \
  X(::zarn::core::schemas::MitParams)      \
  X(::zarn::core::schemas::HandCommunicationDiagnostics) \
  X(::zarn::core::schemas::HwVersion)      \
  X(::zarn::core::schemas::Enc1CalibResultVec) \
  X(::zarn::core::schemas::Enc2CalibResultVec) \
  X(::zarn::core::schemas::FbMotionEntry)  \
  X(::zarn::core::schemas::FbMotionFrame)  \
  X(::zarn::core::schemas::RealtimeStreamEntry) \
  X(::zarn::core::schemas::RealtimeStreamFrame) \
  X(::zarn::core::schemas::FbTrackingEntry) \
  X(::zarn::core::schemas::FbTrackingFrame) \
  X(::zarn::core::schemas::FbDiagL2_0Entry) \
  X(::zarn::core::schemas::FbDiagL2_0Frame) \
  X(::zarn::core::schemas::FbDiagL2_1Entry) \
  X(::zarn::core::schemas::FbDiagL2_1Frame) \
  X(::zarn::core::schemas::FbDiagL2_2Entry) \
  X(::zarn::core::schemas::FbDiagL2_2Frame) \
  X(::zarn::core::schemas::FbDiagL2_3Entry) \
  X(::zarn::core::schemas::FbDiagL2_3Frame) \
  X(::zarn::core::schemas::FbDiagL3_0Entry) \
  X(::zarn::core::schemas::FbDiagL3_0Frame) \
  X(::zarn::core::schemas::FbDiagL3_1Entry) \
  X(::zarn::core::schemas::FbDiagL3_1Frame) \
  X(::zarn::core::schemas::FbDiagL3_2Entry) \
  X(::zarn::core::schemas::FbDiagL3_2Frame) \
  X(::zarn::core::schemas::VofaEntry10)    \
  X(::zarn::core::schemas::VofaFrame10)    \
  X(::zarn::core::schemas::VofaEntry16)    \
  X(::zarn::core::schemas::VofaFrame16)    \
  X(::zarn::core::schemas::VofaEntry20)    \
  X(::zarn::core::schemas::VofaFrame20)    \
  X(::zarn::core::schemas::JointCommand)   \
  X(::zarn::core::schemas::JointCommandFrame) \
  X(::zarn::core::schemas::PositionCmd)    \
  X(::zarn::core::schemas::PositionCmdFrame) \
  X(::zarn::core::schemas::VelocityCmd)    \
  X(::zarn::core::schemas::VelocityCmdFrame) \
  X(::zarn::core::schemas::TorqueCmd)      \
  X(::zarn::core::schemas::TorqueCmdFrame) \
  X(::zarn::core::schemas::CurrentCmd)     \
  X(::zarn::core::schemas::CurrentCmdFrame) \
  X(::zarn::core::schemas::EffortLimitVec) \
  X(::zarn::core::schemas::ControlModeVec) \
  X(::zarn::core::schemas::ErrorStatus)    \
  X(::zarn::core::schemas::ErrorLog)       \
  X(::zarn::core::schemas::ErrorLogEntry)  \
  X(::zarn::core::schemas::JointStateEntry) \
  X(::zarn::core::schemas::JointStateFrame) \
  X(::zarn::core::schemas::JointDiagnosticsEntry) \
  X(::zarn::core::schemas::JointDiagnosticsFrame) \
  X(::zarn::core::schemas::FactoryEntryInfo) \
  X(::zarn::core::schemas::FingertipSensorInfo) \
  X(::zarn::core::schemas::FingertipSensorData) \
  X(::zarn::core::schemas::FingertipInfoReq) \
  X(::zarn::core::schemas::FingertipInfoChunk) \
  X(::zarn::core::schemas::Hand2CommSummary) \
  X(::zarn::core::schemas::UpgradeCount)   \
  X(::zarn::core::schemas::EmfSpatialCalibrationData) \
  X(::zarn::core::schemas::EmfFrequencyPoints) \
  X(::zarn::core::schemas::JointCalibReq)  \
  X(::zarn::core::schemas::JointCalibChunk) \
  X(::zarn::core::schemas::HmsCodesFrame)  \
  X(::zarn::core::schemas::HandJointStates) \
  X(::zarn::core::schemas::HandJointCommand) \
  X(::zarn::core::schemas::TactileGloveStatus) \
  X(::zarn::core::schemas::TactileGloveFrame) \
  X(::zarn::core::schemas::TactileGloveDiagnostics) \
  X(::zarn::core::schemas::TactileGloveDeviceInfo) \
  X(::zarn::core::schemas::RateCapabilities) \
  X(::zarn::core::schemas::RateRequest)    \
  X(::zarn::core::schemas::ProductionInfo) \
  X(::zarn::core::schemas::JointCpuLoadIsrPct) \
  X(::zarn::core::schemas::HmsErrorInject) \
  X(::zarn::core::schemas::HmsErrorHistory) \
  X(::zarn::core::schemas::HmsErrorClear)  \
  X(::zarn::core::schemas::LoadSpectrumSnapshotReq) \
  X(::zarn::core::schemas::LoadSpectrumSnapshotChunk) \
  X(::zarn::core::schemas::LoadSpectrumSnapshotHead) \
  X(::zarn::core::schemas::UpgradeDataRequest) \
  X(::zarn::core::schemas::UpgradeStatusResponse) \
  X(::zarn::core::schemas::UpgradeControlRequest) \
  X(::zarn::core::schemas::SubRecord)      \
  X(::zarn::core::schemas::FaultEdge)      \
  X(::zarn::core::schemas::EmfPoseArray)   \
  X(::zarn::core::schemas::EmfPose)        \
  X(::zarn::core::schemas::FingertipPoses) \
  X(::zarn::core::schemas::FrameTransforms) \
  X(::zarn::core::schemas::HandJointAngles) \
  X(::zarn::core::schemas::HandSkeleton)   \
  X(::zarn::core::schemas::PointCloud)     \
  X(::zarn::core::schemas::FusedHandJointAngles) \
  X(::zarn::core::schemas::TactileBinary)  \
  X(::zarn::core::schemas::TactileResidual) \
  X(::zarn::core::schemas::ExampleOutput)

// Nested types: fields of payload types only, without a schema id.
#define ZARN_SCHEMA_NESTED_TYPES(X)                  \
  X(::zarn::core::schemas::EmfChannelCalibration)    \
  X(::zarn::core::schemas::EmfSpatialChannel)        \
  X(::zarn::core::schemas::EmfSpatialRuntime)        \
  X(::zarn::core::schemas::FingerCommunicationDiagnostics) \
  X(::zarn::core::schemas::FingerJointAngles)        \
  X(::zarn::core::schemas::FingertipPose)            \
  X(::zarn::core::schemas::FrameHeader)              \
  X(::zarn::core::schemas::FrameTransform)           \
  X(::zarn::core::schemas::FusedFingerJointAngles)   \
  X(::zarn::core::schemas::HmsErrorCode)             \
  X(::zarn::core::schemas::HmsErrorHistoryEntry)     \
  X(::zarn::core::schemas::MagnetometerData)         \
  X(::zarn::core::schemas::NodeDiagnostics)          \
  X(::zarn::core::schemas::NodeUpgradeCount)         \
  X(::zarn::core::schemas::PointField)               \
  X(::zarn::core::schemas::Pose)                     \
  X(::zarn::core::schemas::Quaternion_for_double)    \
  X(::zarn::core::schemas::Quaternion_for_float)     \
  X(::zarn::core::schemas::RateCapability)           \
  X(::zarn::core::schemas::SkeletonJoint)            \
  X(::zarn::core::schemas::TransferStats)            \
  X(::zarn::core::schemas::UpgradeAction)            \
  X(::zarn::core::schemas::UpgradeStateInner)        \
  X(::zarn::core::schemas::Vector3)                  \
  X(::zarn::core::schemas::Vector3F64)

namespace zarn::core::schemas {

#define ZARN_SCHEMA_ID_OF(T) *schema_id_of<T>(),
// Every schema id that has a type, in the fixed iteration order of every consumer.
inline constexpr std::array ALL_SCHEMA_IDS = {ZARN_SCHEMA_PAYLOAD_TYPES(ZARN_SCHEMA_ID_OF)};
#undef ZARN_SCHEMA_ID_OF

#define ZARN_SCHEMA_COUNT_ONE(T) +1
// How many nested types the list holds (every schema type is a payload type or a nested one).
inline constexpr std::size_t kNestedSchemaTypeCount = 0 ZARN_SCHEMA_NESTED_TYPES(ZARN_SCHEMA_COUNT_ONE);
#undef ZARN_SCHEMA_COUNT_ONE

// The name the schema-id table gives a payload type: a record's schema name, a scalar's short name
// ("u8", "f32", "bool"), "String", or "Vec<...>" of a sequence's element.
template <class T>
constexpr std::string_view payload_type_name() {
  if constexpr (RecordType<T> || EnumType<T>) return Schema<T>::info.name;
  else if constexpr (std::is_same_v<T, std::string>) return "String";
  else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return "Vec<u8>";
  else if constexpr (std::is_same_v<T, std::vector<std::uint16_t>>) return "Vec<u16>";
  else if constexpr (std::is_same_v<T, std::vector<std::int16_t>>) return "Vec<i16>";
  else if constexpr (std::is_same_v<T, std::vector<float>>) return "Vec<f32>";
  else if constexpr (std::is_same_v<T, std::vector<double>>) return "Vec<f64>";
  else return primitive_name<T>();
}

// The static name of an id: its payload type's name, "INVALID" for 0, and "Unknown" for any id
// without a type (which is no error: generic layers report their own).
constexpr std::string_view schema_type_name(SchemaId id) noexcept {
  switch (id) {
    case 0:
      return "INVALID";
#define ZARN_SCHEMA_NAME_CASE(T) \
  case *schema_id_of<T>():       \
    return payload_type_name<T>();
    ZARN_SCHEMA_PAYLOAD_TYPES(ZARN_SCHEMA_NAME_CASE)
#undef ZARN_SCHEMA_NAME_CASE
    default:
      return "Unknown";
  }
}

struct UnknownSchemaId {
  SchemaId id = 0;

  // "no schema type has id 0x1234"
  std::string message() const;
  friend bool operator==(const UnknownSchemaId&, const UnknownSchemaId&) = default;
};

// Calls f(std::type_identity<T>{}) with the payload type of `id`; an id outside the table is an error.
// Every branch of f must return the same type.
template <class F>
auto visit_schema(SchemaId id, F&& f)
    -> std::expected<std::invoke_result_t<F, std::type_identity<std::uint8_t>>, UnknownSchemaId> {
  using R = std::invoke_result_t<F, std::type_identity<std::uint8_t>>;
  using Result = std::expected<R, UnknownSchemaId>;
  auto call = [&]<class T>(std::type_identity<T> t) -> Result {
    static_assert(std::is_same_v<std::invoke_result_t<F, std::type_identity<T>>, R>,
                  "visit_schema: every type's branch must return the same type");
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)(t);
      return {};
    } else {
      return std::forward<F>(f)(t);
    }
  };
  switch (id) {
#define ZARN_SCHEMA_VISIT_CASE(T) \
  case *schema_id_of<T>():        \
    return call(std::type_identity<T>{});
    ZARN_SCHEMA_PAYLOAD_TYPES(ZARN_SCHEMA_VISIT_CASE)
#undef ZARN_SCHEMA_VISIT_CASE
    default:
      return std::unexpected(UnknownSchemaId{id});
  }
}

// Calls f(std::type_identity<T>{}) for every schema type: the payload types in list order, then the
// nested ones.
template <class F>
void for_each_schema_type(F&& f) {
#define ZARN_SCHEMA_CALL(T) f(std::type_identity<T>{});
  ZARN_SCHEMA_PAYLOAD_TYPES(ZARN_SCHEMA_CALL)
  ZARN_SCHEMA_NESTED_TYPES(ZARN_SCHEMA_CALL)
#undef ZARN_SCHEMA_CALL
}

}  // namespace zarn::core::schemas
