// Codecs of the firmware catalog's records.
#include "report/upgrade.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

ZARN_SCHEMA_INSTANTIATE(zarn::cli::report::ManifestDigest)
ZARN_SCHEMA_INSTANTIATE(zarn::cli::report::Manifest)
ZARN_SCHEMA_INSTANTIATE(zarn::cli::report::FirmwareInfo)
ZARN_SCHEMA_INSTANTIATE(zarn::cli::report::Latest)

namespace zarn::cli::report {

std::expected<std::vector<FirmwareInfo>, core::json::JsonError> firmware_list_from_json_value(
    const core::json::Value& data) {
  return core::schemas::from_json_value<std::vector<FirmwareInfo>>(data);
}

}  // namespace zarn::cli::report
