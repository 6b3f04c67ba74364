// Codecs of the encoder-calibration types.
#include "zarn/core/schemas/encoder_calibration.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

// The L3_0, L3_1 and L3_2 diagnostics are unrelated types to the compiler, as are a result and its
// Vec form, so none of them is covered by the line of another and each has to be named.
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbDiagL3_0Entry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbDiagL3_0Frame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbDiagL3_1Entry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbDiagL3_1Frame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbDiagL3_2Entry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FbDiagL3_2Frame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::Enc1CalibResult)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::Enc1CalibResultVec)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::Enc2CalibResult)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::Enc2CalibResultVec)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::JointCalibReq)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::JointCalibChunk)
