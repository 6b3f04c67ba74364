/*
 * Pairs each hand-level result struct with a Schema specialization that lists its members by name
 * and pointer, which lets shared codec code handle them all the same way. The types come in two
 * layers: small element types without an id of their own, and messages with an id that hold a
 * vector of those elements, usually behind a common header. Equality is member by member and
 * exact, header included, so two results with the same angles but different headers are unequal,
 * and a NaN anywhere makes a value unequal even to itself.
 */
#pragma once
// The hand-level results the SDK computes from a glove's data: fingertip poses, coordinate-frame
// transforms, per-finger joint angles, the hand skeleton and the fused joint angles.

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

struct FingertipPose {
  Pose pose;
  // Single precision here and in SkeletonJoint, but double in the joint-angle types. Comparing
  // across them needs a tolerance: 0.1f widened to double is not equal to 0.1.
  float confidence = 0;

  friend bool operator==(const FingertipPose&, const FingertipPose&) = default;
};

template <>
struct Schema<FingertipPose> {
  // No `.id` is named, so that member keeps whatever default TypeInfo gives it. The type is used
  // as an element of FingertipPoses, whose own info carries 0x8003.
  static constexpr TypeInfo info{.name = "FingertipPose", .module = "fingertip_pose"};
  static constexpr auto fields = FieldList{
      field("pose", &FingertipPose::pose),
      field("confidence", &FingertipPose::confidence),
  };
};

struct FingertipPoses {
  FrameHeader header;
  // An entry has no finger field beside its pose and confidence, so its position in the vector
  // matters: sorting or dropping entries changes which one a reader takes for a given finger.
  std::vector<FingertipPose> poses;

  friend bool operator==(const FingertipPoses&, const FingertipPoses&) = default;
};

template <>
struct Schema<FingertipPoses> {
  static constexpr TypeInfo info{.name = "FingertipPoses", .module = "fingertip_poses", .id = 0x8003};
  static constexpr auto fields = FieldList{
      field("header", &FingertipPoses::header),
      field("poses", &FingertipPoses::poses),
  };
};

// One stamped transform between two named frames: the child frame's place in the parent frame.
struct FrameTransform {
  std::uint64_t timestamp_us = 0;
  std::string parent_frame_id;
  std::string child_frame_id;
  // The braces zero all three floats. Without them a default-built transform would hold
  // indeterminate values, since std::array has no initializer of its own.
  std::array<float, 3> translation{};
  Quaternion_for_float rotation;

  friend bool operator==(const FrameTransform&, const FrameTransform&) = default;
};

template <>
struct Schema<FrameTransform> {
  static constexpr TypeInfo info{.name = "FrameTransform", .module = "frame_transform"};
  static constexpr auto fields = FieldList{
      field("timestamp_us", &FrameTransform::timestamp_us),
      field("parent_frame_id", &FrameTransform::parent_frame_id),
      field("child_frame_id", &FrameTransform::child_frame_id),
      field("translation", &FrameTransform::translation),
      field("rotation", &FrameTransform::rotation),
  };
};

// No header: each transform carries its own time stamp.
struct FrameTransforms {
  std::vector<FrameTransform> transforms;

  friend bool operator==(const FrameTransforms&, const FrameTransforms&) = default;
};

template <>
struct Schema<FrameTransforms> {
  // The list is the whole message, so an empty vector leaves no time stamp anywhere in it.
  static constexpr TypeInfo info{.name = "FrameTransforms", .module = "frame_transforms", .id = 0x8004};
  static constexpr auto fields = FieldList{field("transforms", &FrameTransforms::transforms)};
};

// Exactly five angles per finger: 48 bytes on the wire.
struct FingerJointAngles {
  // The wire size of 48 is 5 * 8 bytes of angles plus 8 of confidence, which leaves no room for a
  // length. Changing the array size therefore changes the layout, and a reader cannot detect that
  // from a count.
  std::array<double, 5> angles{};
  double confidence = 0;

  friend bool operator==(const FingerJointAngles&, const FingerJointAngles&) = default;
};

template <>
struct Schema<FingerJointAngles> {
  static constexpr TypeInfo info{.name = "FingerJointAngles", .module = "finger_joint_angles"};
  static constexpr auto fields = FieldList{
      field("angles", &FingerJointAngles::angles),
      field("confidence", &FingerJointAngles::confidence),
  };
};

struct HandJointAngles {
  FrameHeader header;
  // Varies in length, unlike the fixed five angles inside each element. Elements carry no finger
  // number, so their order has to be kept.
  std::vector<FingerJointAngles> fingers;

  friend bool operator==(const HandJointAngles&, const HandJointAngles&) = default;
};

template <>
struct Schema<HandJointAngles> {
  static constexpr TypeInfo info{.name = "HandJointAngles", .module = "hand_joint_angles", .id = 0x8005};
  static constexpr auto fields = FieldList{
      field("header", &HandJointAngles::header),
      field("fingers", &HandJointAngles::fingers),
  };
};

struct SkeletonJoint {
  // Joints carry their own name, so a reader can look one up by text instead of relying on its
  // place in the vector as the finger lists must.
  std::string name;
  Pose pose;
  float confidence = 0;

  friend bool operator==(const SkeletonJoint&, const SkeletonJoint&) = default;
};

template <>
struct Schema<SkeletonJoint> {
  static constexpr TypeInfo info{.name = "SkeletonJoint", .module = "skeleton_joint"};
  static constexpr auto fields = FieldList{
      field("name", &SkeletonJoint::name),
      field("pose", &SkeletonJoint::pose),
      field("confidence", &SkeletonJoint::confidence),
  };
};

struct HandSkeleton {
  FrameHeader header;
  std::vector<SkeletonJoint> joints;

  friend bool operator==(const HandSkeleton&, const HandSkeleton&) = default;
};

template <>
struct Schema<HandSkeleton> {
  static constexpr TypeInfo info{.name = "HandSkeleton", .module = "hand_skeleton", .id = 0x8006};
  static constexpr auto fields = FieldList{
      field("header", &HandSkeleton::header),
      field("joints", &HandSkeleton::joints),
  };
};

// FingerJointAngles followed by the fusion's state byte: 49 bytes on the wire.
struct FusedFingerJointAngles {
  // The members are repeated flat, in the same order as in FingerJointAngles, with state last. The
  // wire form has no padding, 40 + 8 + 1 = 49, while the struct in memory is usually 56 bytes
  // because doubles align to 8. Copying the struct's raw bytes would therefore not give the wire
  // form.
  std::array<double, 5> angles{};
  double confidence = 0;
  std::uint8_t state = 0;

  friend bool operator==(const FusedFingerJointAngles&, const FusedFingerJointAngles&) = default;
};

template <>
struct Schema<FusedFingerJointAngles> {
  static constexpr TypeInfo info{.name = "FusedFingerJointAngles", .module = "fused_finger_joint_angles"};
  static constexpr auto fields = FieldList{
      field("angles", &FusedFingerJointAngles::angles),
      field("confidence", &FusedFingerJointAngles::confidence),
      field("state", &FusedFingerJointAngles::state),
  };
};

struct FusedHandJointAngles {
  FrameHeader header;
  std::vector<FusedFingerJointAngles> fingers;

  friend bool operator==(const FusedHandJointAngles&, const FusedHandJointAngles&) = default;
};

template <>
struct Schema<FusedHandJointAngles> {
  // The ids here run from 0x8003 to 0x8006 and then jump to 0x8008. No type in this header uses
  // 0x8007, so do not derive an id by counting types.
  static constexpr TypeInfo info{
      .name = "FusedHandJointAngles", .module = "fused_hand_joint_angles", .id = 0x8008};
  static constexpr auto fields = FieldList{
      field("header", &FusedHandJointAngles::header),
      field("fingers", &FusedHandJointAngles::fingers),
  };
};

}  // namespace zarn::core::schemas

// These lines stand outside the namespace, hence the fully qualified names. Element types are
// listed as well as messages, one line for each Schema specialization above.
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FingertipPose)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FingertipPoses)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FrameTransform)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FrameTransforms)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FingerJointAngles)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::HandJointAngles)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::SkeletonJoint)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::HandSkeleton)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FusedFingerJointAngles)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FusedHandJointAngles)
