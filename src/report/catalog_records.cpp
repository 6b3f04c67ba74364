// Codecs of the firmware catalog's records.
#include "report/upgrade.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

// Lists the record types whose codec templates are built here, where codec_impl.hpp is included;
// the three functions below decode into some of them.
ZARN_SCHEMA_INSTANTIATE(zarn::cli::report::ManifestDigest)
ZARN_SCHEMA_INSTANTIATE(zarn::cli::report::Manifest)
ZARN_SCHEMA_INSTANTIATE(zarn::cli::report::FirmwareInfo)
ZARN_SCHEMA_INSTANTIATE(zarn::cli::report::Latest)
ZARN_SCHEMA_INSTANTIATE(zarn::cli::report::ApiResponse)

namespace zarn::cli::report {

// Takes an already parsed value, and the failure comes back as the JsonError half of the result.
std::expected<std::vector<FirmwareInfo>, core::json::JsonError> firmware_list_from_json_value(
    const core::json::Value& data) {
  return core::schemas::from_json_value<std::vector<FirmwareInfo>>(data);
}

std::expected<Latest, core::json::JsonError> latest_from_json_value(const core::json::Value& data) {
  return core::schemas::from_json_value<Latest>(data);
}

// Starts from raw text, so bad JSON and a body of the wrong shape both reach the caller as a
// JsonError.
std::expected<ApiResponse, core::json::JsonError> api_response_from_json_text(std::string_view body) {
  return core::schemas::from_json_text<ApiResponse>(body);
}

}  // namespace zarn::cli::report
