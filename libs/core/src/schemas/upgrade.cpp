// Codecs of the firmware-upgrade types.
#include "zarn/core/schemas/upgrade.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::UpgradeAction)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::UpgradeStateInner)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::UpgradeDataRequest)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::UpgradeStatusResponse)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::UpgradeControlRequest)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::UpgradeCapability)
