// Codecs of the fingertip sensor types.
#include "zarn/core/schemas/fingertip.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

// The request and chunk types are named here beside the sensor types, each on its own line.
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FingertipSensorInfo)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FingertipSensorData)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FingertipInfoReq)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FingertipInfoChunk)
