// Codecs of the tactile types.
#include "zarn/core/schemas/tactile.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::TactileFrame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::TactileRawFrame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::TactileZones)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::ZoneMap)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::PointCloud)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::TactileBinary)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::TactileResidual)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::TactileGloveStatus)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::TactileGloveFrame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::TactileGloveDiagnostics)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::TactileGloveDeviceInfo)
