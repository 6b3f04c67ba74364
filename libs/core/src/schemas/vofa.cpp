// Codecs of the channel-frame types.
#include "zarn/core/schemas/vofa.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::VofaEntry10)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::VofaFrame10)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::VofaEntry16)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::VofaFrame16)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::VofaEntry20)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::VofaFrame20)
