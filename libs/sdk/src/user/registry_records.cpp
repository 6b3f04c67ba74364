// Codecs of the user registry records.
#include "zarn/core/schemas/codec_impl.hpp"
#include "zarn/sdk/user/registry.hpp"

ZARN_SCHEMA_INSTANTIATE(zarn::sdk::UserInfo)
ZARN_SCHEMA_INSTANTIATE(zarn::sdk::UserRegistryFile)
