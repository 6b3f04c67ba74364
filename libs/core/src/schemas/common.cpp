// Codecs of the common building blocks.
#include "zarn/core/schemas/common.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

// The uses stand at global scope, so every type is spelled with its full namespace. The float and
// double quaternions are two distinct types with a line each.
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FrameHeader)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::Vector3)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::Vector3F64)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::Quaternion_for_float)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::Quaternion_for_double)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::Pose)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::PointField)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::ExampleOutput)
