/*
 * Holds tracker samples, inertial and magnetic readings, calibration tables and computed poses as
 * plain value structs, with a Schema beside each that lists its members for generic payload code.
 * Larger payloads are built from smaller records: a spatial table contains channels, and a channel
 * contains one runtime correction. The sample types and the pose array start with a FrameHeader,
 * while the calibration tables have none. Element types are declared before the types that hold
 * them, an order that has to stay because members and vectors need the complete type.
 */
#pragma once
// The glove's electromagnetic-field (EMF) tracker data, its inertial and magnetometer samples, the
// EMF calibration tables stored on the device, and the EMF poses the SDK computes.

#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

struct EmfRawData {
  FrameHeader header;
  // The length is free and may be zero, so check the size before indexing. Equality is by float
  // value, which means a frame containing a NaN is not equal even to its own copy.
  std::vector<float> data;

  friend bool operator==(const EmfRawData&, const EmfRawData&) = default;
};

template <>
struct Schema<EmfRawData> {
  static constexpr TypeInfo info{.name = "EmfRawData", .module = "emf_raw_data", .id = 0x0104};
  static constexpr auto fields = FieldList{
      field("header", &EmfRawData::header),
      field("data", &EmfRawData::data),
  };
};

// One inertial sample, named and ordered as the ROS IMU message; each covariance is a 3 x 3
// matrix of nine values.
struct ImuData {
  FrameHeader header;
  Quaternion_for_double orientation;
  // The braces zero all nine values; without them a default-constructed sample would hold
  // indeterminate doubles. By the ROS convention an all-zero covariance means "unknown", not
  // "exact". The ROS layout is row-major, so row r, column c is element 3 * r + c, and the
  // diagonal sits at 0, 4 and 8.
  std::array<double, 9> orientation_covariance{};
  Vector3F64 angular_velocity;
  std::array<double, 9> angular_velocity_covariance{};
  Vector3F64 linear_acceleration;
  std::array<double, 9> linear_acceleration_covariance{};

  friend bool operator==(const ImuData&, const ImuData&) = default;
};

template <>
struct Schema<ImuData> {
  static constexpr TypeInfo info{.name = "ImuData", .module = "imu_data", .id = 0x0105};
  // The order follows the ROS message, with each covariance directly after the quantity it
  // describes. Keep the pairs together when changing the list.
  static constexpr auto fields = FieldList{
      field("header", &ImuData::header),
      field("orientation", &ImuData::orientation),
      field("orientation_covariance", &ImuData::orientation_covariance),
      field("angular_velocity", &ImuData::angular_velocity),
      field("angular_velocity_covariance", &ImuData::angular_velocity_covariance),
      field("linear_acceleration", &ImuData::linear_acceleration),
      field("linear_acceleration_covariance", &ImuData::linear_acceleration_covariance),
  };
};

// Has no header and no id: it is a building block of GloveMagnetometerData, whose single header
// serves the hand-back reading and all the fingertip readings.
struct MagnetometerData {
  Vector3 magnetic_field;

  friend bool operator==(const MagnetometerData&, const MagnetometerData&) = default;
};

template <>
struct Schema<MagnetometerData> {
  static constexpr TypeInfo info{.name = "MagnetometerData", .module = "magnetometer_data"};
  static constexpr auto fields = FieldList{field("magnetic_field", &MagnetometerData::magnetic_field)};
};

// One magnetometer on the back of the hand, one per fingertip.
struct GloveMagnetometerData {
  FrameHeader header;
  MagnetometerData hand_back;
  // A vector and not a fixed array, so the type itself does not guarantee one entry per finger.
  // Check the size before reading a given finger.
  std::vector<MagnetometerData> fingertip;

  friend bool operator==(const GloveMagnetometerData&, const GloveMagnetometerData&) = default;
};

template <>
struct Schema<GloveMagnetometerData> {
  // Id 0x0106 is 262, just below the left-out ids 263 to 265 in convertible.hpp, so this type is
  // still in the conversion table.
  static constexpr TypeInfo info{
      .name = "GloveMagnetometerData", .module = "glove_magnetometer_data", .id = 0x0106};
  static constexpr auto fields = FieldList{
      field("header", &GloveMagnetometerData::header),
      field("hand_back", &GloveMagnetometerData::hand_back),
      field("fingertip", &GloveMagnetometerData::fingertip),
  };
};

// Always 61 bytes on the wire: the channel byte and 15 floats.
struct EmfChannelCalibration {
  // The wire size is 1 + (3 + 3 + 9) * 4 = 61 bytes. In memory the floats are normally aligned to
  // 4, which puts three padding bytes after this one and makes the struct 64 bytes, so copying it
  // whole does not produce the wire form.
  std::uint8_t channel_id = 0;
  std::array<float, 3> rx_coef{};
  std::array<float, 3> tx_coef{};
  std::array<float, 9> fixed_phase{};

  friend bool operator==(const EmfChannelCalibration&, const EmfChannelCalibration&) = default;
};

template <>
struct Schema<EmfChannelCalibration> {
  static constexpr TypeInfo info{.name = "EmfChannelCalibration", .module = "emf_channel_calibration"};
  static constexpr auto fields = FieldList{
      field("channel_id", &EmfChannelCalibration::channel_id),
      field("rx_coef", &EmfChannelCalibration::rx_coef),
      field("tx_coef", &EmfChannelCalibration::tx_coef),
      field("fixed_phase", &EmfChannelCalibration::fixed_phase),
  };
};

struct EmfCalibrationData {
  // Each element names its channel through `channel_id`, and nothing forces that id to match the
  // position in the list. Look a channel up by id, and allow for an absent or repeated one.
  std::vector<EmfChannelCalibration> channels;

  friend bool operator==(const EmfCalibrationData&, const EmfCalibrationData&) = default;
};

template <>
struct Schema<EmfCalibrationData> {
  static constexpr TypeInfo info{.name = "EmfCalibrationData", .module = "emf_calibration_data", .id = 0x010A};
  static constexpr auto fields = FieldList{field("channels", &EmfCalibrationData::channels)};
};

// The runtime correction of one receiver; always 132 bytes on the wire (33 floats).
struct EmfSpatialRuntime {
  // The fixed arrays are what keep the size constant: three of nine and two of three floats make
  // 33, and 33 * 4 = 132 bytes. Changing any length changes the wire size and so breaks the
  // exchange with stored tables. The default is all zeros, not an identity matrix, so a
  // default-constructed correction is not a neutral one.
  std::array<float, 9> rx_full_correction_matrix{};
  std::array<float, 9> tx_full_correction_matrix{};
  std::array<float, 9> fixed_phase{};
  std::array<float, 3> rx_center_offset_m{};
  std::array<float, 3> tx_center_offset_m{};

  friend bool operator==(const EmfSpatialRuntime&, const EmfSpatialRuntime&) = default;
};

template <>
struct Schema<EmfSpatialRuntime> {
  static constexpr TypeInfo info{.name = "EmfSpatialRuntime", .module = "emf_spatial_runtime"};
  static constexpr auto fields = FieldList{
      field("rx_full_correction_matrix", &EmfSpatialRuntime::rx_full_correction_matrix),
      field("tx_full_correction_matrix", &EmfSpatialRuntime::tx_full_correction_matrix),
      field("fixed_phase", &EmfSpatialRuntime::fixed_phase),
      field("rx_center_offset_m", &EmfSpatialRuntime::rx_center_offset_m),
      field("tx_center_offset_m", &EmfSpatialRuntime::tx_center_offset_m),
  };
};

// Keeps the receiver's id apart from its correction, so EmfSpatialRuntime stays a pure block of
// floats. Together the values come to 1 + 132 = 133 bytes.
struct EmfSpatialChannel {
  std::uint8_t rx_id = 0;
  EmfSpatialRuntime runtime;

  friend bool operator==(const EmfSpatialChannel&, const EmfSpatialChannel&) = default;
};

template <>
struct Schema<EmfSpatialChannel> {
  static constexpr TypeInfo info{.name = "EmfSpatialChannel", .module = "emf_spatial_channel"};
  static constexpr auto fields = FieldList{
      field("rx_id", &EmfSpatialChannel::rx_id),
      field("runtime", &EmfSpatialChannel::runtime),
  };
};

struct EmfSpatialCalibrationData {
  // Belongs to the table as a whole, not to a channel. Two tables with identical channels but
  // different model ids compare unequal.
  std::uint16_t model_id = 0;
  std::vector<EmfSpatialChannel> channels;

  friend bool operator==(const EmfSpatialCalibrationData&, const EmfSpatialCalibrationData&) = default;
};

template <>
struct Schema<EmfSpatialCalibrationData> {
  static constexpr TypeInfo info{
      .name = "EmfSpatialCalibrationData", .module = "emf_spatial_calibration_data", .id = 0x0154};
  static constexpr auto fields = FieldList{
      field("model_id", &EmfSpatialCalibrationData::model_id),
      field("channels", &EmfSpatialCalibrationData::channels),
  };
};

// Three independent bytes, each 0 to 255 and zero by default. Values from a wider type have to be
// range-checked first, because 256 would be stored as 0.
struct EmfFrequencyPoints {
  std::uint8_t x = 0;
  std::uint8_t y = 0;
  std::uint8_t z = 0;

  friend bool operator==(const EmfFrequencyPoints&, const EmfFrequencyPoints&) = default;
};

template <>
struct Schema<EmfFrequencyPoints> {
  static constexpr TypeInfo info{.name = "EmfFrequencyPoints", .module = "emf_frequency_points", .id = 0x0155};
  static constexpr auto fields = FieldList{
      field("x", &EmfFrequencyPoints::x),
      field("y", &EmfFrequencyPoints::y),
      field("z", &EmfFrequencyPoints::z),
  };
};

// A payload of its own (0x8002) and the element of EmfPoseArray, with no header in either.
struct EmfPose {
  Pose pose;
  // Zero by default, so a pose that was never filled in also carries zero confidence.
  float confidence = 0;

  friend bool operator==(const EmfPose&, const EmfPose&) = default;
};

template <>
struct Schema<EmfPose> {
  static constexpr TypeInfo info{.name = "EmfPose", .module = "emf_pose", .id = 0x8002};
  static constexpr auto fields = FieldList{
      field("pose", &EmfPose::pose),
      field("confidence", &EmfPose::confidence),
  };
};

// One header covers every pose in the list. A pose taken out and sent alone as 0x8002 loses that
// header, so keep it separately if it is still needed. The list may be empty.
struct EmfPoseArray {
  FrameHeader header;
  std::vector<EmfPose> poses;

  friend bool operator==(const EmfPoseArray&, const EmfPoseArray&) = default;
};

template <>
struct Schema<EmfPoseArray> {
  static constexpr TypeInfo info{.name = "EmfPoseArray", .module = "emf_pose_array", .id = 0x8001};
  static constexpr auto fields = FieldList{
      field("header", &EmfPoseArray::header),
      field("poses", &EmfPoseArray::poses),
  };
};

}  // namespace zarn::core::schemas

// One line for each struct above that has a Schema, nested building blocks included, with full
// names because the namespace is already closed.
ZARN_SCHEMA_EXTERN(zarn::core::schemas::EmfRawData)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::ImuData)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::MagnetometerData)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::GloveMagnetometerData)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::EmfChannelCalibration)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::EmfCalibrationData)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::EmfSpatialRuntime)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::EmfSpatialChannel)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::EmfSpatialCalibrationData)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::EmfFrequencyPoints)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::EmfPose)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::EmfPoseArray)
