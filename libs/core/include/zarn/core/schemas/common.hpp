#pragma once
// The common building blocks of the schema types: the frame header, vectors, the two quaternion
// widths, the pose, the point-cloud field and the example output.

#include <array>
#include <cstdint>
#include <string>
#include <tuple>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

// The header of timestamped frames; `timestamp_us` is a frame's source time in microseconds.
struct FrameHeader {
  std::uint32_t seq = 0;
  std::uint64_t timestamp_us = 0;
  std::string frame_id;

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

template <>
struct Schema<FrameHeader> {
  static constexpr TypeInfo info{.name = "FrameHeader", .module = "frame_header"};
  static constexpr auto fields = FieldList{
      field("seq", &FrameHeader::seq),
      field("timestamp_us", &FrameHeader::timestamp_us),
      field("frame_id", &FrameHeader::frame_id),
  };
};

struct Vector3 {
  float x = 0;
  float y = 0;
  float z = 0;

  friend bool operator==(const Vector3&, const Vector3&) = default;
};

template <>
struct Schema<Vector3> {
  static constexpr TypeInfo info{.name = "Vector3", .module = "vector3"};
  static constexpr auto fields = FieldList{
      field("x", &Vector3::x),
      field("y", &Vector3::y),
      field("z", &Vector3::z),
  };
};

struct Vector3F64 {
  double x = 0;
  double y = 0;
  double z = 0;

  friend bool operator==(const Vector3F64&, const Vector3F64&) = default;
};

template <>
struct Schema<Vector3F64> {
  static constexpr TypeInfo info{.name = "Vector3F64", .module = "vector3_f64"};
  static constexpr auto fields = FieldList{
      field("x", &Vector3F64::x),
      field("y", &Vector3F64::y),
      field("z", &Vector3F64::z),
  };
};

// A rotation: vector part x, y, z first, scalar part w last.
template <class F>
struct Quaternion {
  F x = 0;
  F y = 0;
  F z = 0;
  F w = 0;

  friend bool operator==(const Quaternion&, const Quaternion&) = default;
};

using Quaternion_for_float = Quaternion<float>;
using Quaternion_for_double = Quaternion<double>;

template <class F>
struct Schema<Quaternion<F>> {
  // Both widths share the bare name, the keys and the texts; only the JSON-Schema name tells them apart.
  static constexpr TypeInfo info{
      .name = "Quaternion",
      .module = "quaternion",
      .schema_name = std::is_same_v<F, float> ? "Quaternion_for_float" : "Quaternion_for_double",
      .path = "zarn_core::schemas::quaternion::Quaternion",
      .description = "A quaternion of generic precision representing a rotation in three dimensions, "
                     "compatible with ROS geometry_msgs/Quaternion. Components are 64-bit floats by "
                     "default; the 32-bit form serves Pose and FrameTransform.",
  };
  static constexpr auto fields = FieldList{
      field("x", &Quaternion<F>::x),
      field("y", &Quaternion<F>::y),
      field("z", &Quaternion<F>::z),
      field("w", &Quaternion<F>::w),
  };
};

// A position and an orientation; a default pose sits at the origin with the identity rotation.
struct Pose {
  std::array<float, 3> position{};
  Quaternion_for_float orientation{0, 0, 0, 1};

  friend bool operator==(const Pose&, const Pose&) = default;
};

template <>
struct Schema<Pose> {
  static constexpr TypeInfo info{.name = "Pose", .module = "pose"};
  static constexpr auto fields = FieldList{
      field("position", &Pose::position),
      field("orientation", &Pose::orientation),
  };
};

// One per-point field of a point cloud; type code 7 is a 32-bit float (4 bytes at `offset`).
struct PointField {
  std::string name;
  std::uint32_t offset = 0;
  std::uint8_t type = 0;

  friend bool operator==(const PointField&, const PointField&) = default;
};

template <>
struct Schema<PointField> {
  static constexpr TypeInfo info{.name = "PointField", .module = "point_field"};
  static constexpr auto fields = FieldList{
      field("name", &PointField::name),
      field("offset", &PointField::offset),
      field("type", &PointField::type),
  };
};

// The output of the SDK's example virtual resource.
struct ExampleOutput {
  std::string message;

  friend bool operator==(const ExampleOutput&, const ExampleOutput&) = default;
};

template <>
struct Schema<ExampleOutput> {
  static constexpr TypeInfo info{
      .name = "ExampleOutput",
      .module = "example_output",
      .id = 0x9001,
      .description = "Example 虚拟资源输出\n\n简单的示例输出类型，包含一条消息字符串。 用于验证虚拟资源框架的可行性。",
  };
  static constexpr auto fields = FieldList{
      field("message", &ExampleOutput::message, {.description = "输出消息"}),
  };
};

}  // namespace zarn::core::schemas

ZARN_SCHEMA_EXTERN(zarn::core::schemas::FrameHeader)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::Vector3)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::Vector3F64)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::Quaternion_for_float)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::Quaternion_for_double)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::Pose)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::PointField)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::ExampleOutput)
