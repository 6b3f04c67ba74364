// Codecs of the hand pose types.
#include "zarn/core/schemas/hand_pose.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

// Fused joint angles are types of their own, not variants of the plain ones, so both the finger
// and the hand form appear twice in this list, once plain and once fused.
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FingertipPose)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FingertipPoses)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FrameTransform)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FrameTransforms)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FingerJointAngles)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::HandJointAngles)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::SkeletonJoint)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::HandSkeleton)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FusedFingerJointAngles)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FusedHandJointAngles)
