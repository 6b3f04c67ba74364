// Codecs of the joint feedback and diagnostic types.
#include "zarn/core/schemas/joint_feedback.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

// Every Entry type here is followed by the Frame type of the same stem. Keeping the pairs together
// makes a gap easy to spot: a new feedback group adds two lines, because the line for a frame
// names only the frame and says nothing about its entry type.
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbMotionEntry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbMotionFrame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::RealtimeStreamEntry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::RealtimeStreamFrame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbTrackingEntry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbTrackingFrame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbDiagL2_0Entry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbDiagL2_0Frame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbDiagL2_1Entry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbDiagL2_1Frame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbDiagL2_2Entry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbDiagL2_2Frame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbDiagL2_3Entry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbDiagL2_3Frame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::JointDiagnosticsEntry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::JointDiagnosticsFrame)
