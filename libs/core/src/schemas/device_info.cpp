// Codecs of the device information, log and health-code types.
#include "zarn/core/schemas/device_info.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

// Entry types and the logs or histories named after them are listed separately, since a line
// covers just the type it names. Nothing gathers the types by itself: one added to this group
// needs its own line here, and a renamed one must be changed here too.
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::HwVersion)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::ProductionInfo)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FactoryEntryInfo)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::NodeUpgradeCount)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::UpgradeCount)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::DeviceLog)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::ErrorStatus)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::ErrorLogEntry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::ErrorLog)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::HmsErrorCode)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::HmsCodesFrame)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::HmsErrorInject)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::HmsErrorHistoryEntry)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::HmsErrorHistory)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::HmsErrorClear)
