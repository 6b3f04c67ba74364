// Codecs of the stream-rate types.
#include "zarn/core/schemas/stream_rate.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::RateCapability)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::RateCapabilities)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::RateRequest)
