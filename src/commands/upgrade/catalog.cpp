#include "commands/upgrade/catalog.hpp"

#include <algorithm>
#include <cstdlib>

#include "console/spinner.hpp"
#include "zarn/core/semver.hpp"
#include "zarn/core/utf8.hpp"

#ifndef ZARN_FIRMWARE_API_URL
#define ZARN_FIRMWARE_API_URL "https://firmware.invalid/api"
#endif

namespace zarn::cli::upgrade {
namespace {

using report::ApiResponse;
using report::FirmwareInfo;

Error json_error(const core::json::JsonError& e) { return Error(e.to_string()); }

// The response rules of both look-ups; `convert` reads `data` into the expected shape.
template <class Convert>
auto read_api_response(const ApiRequest& request, Convert convert)
    -> std::expected<typename std::invoke_result_t<Convert, const core::json::Value&>::value_type, Error> {
  auto response = download::DownloadClient::shared().get_text(request.url, request.options);
  if (!response) return std::unexpected(Error::caused_by("firmware API request failed", std::move(response).error()));
  if (response->status >= 400) {
    std::string detail = "request failed";
    if (const auto body = core::json::parse(response->body)) {
      if (const core::json::Value* msg = core::json::find_path(*body, {"msg"}); msg != nullptr && msg->is_string()) {
        detail = msg->as_string();
      }
    }
    return std::unexpected(Error("firmware API HTTP " + std::to_string(response->status) + ": " + detail));
  }
  auto envelope = report::api_response_from_json_text(response->body);
  if (!envelope) {
    return std::unexpected(Error::caused_by("failed to parse firmware API response", json_error(envelope.error())));
  }
  if (envelope->code != 0) {
    return std::unexpected(
        Error("firmware API error (code " + std::to_string(envelope->code) + "): " + envelope->msg));
  }
  auto data = convert(envelope->data);
  if (!data) return std::unexpected(Error::caused_by("invalid firmware API response data", json_error(data.error())));
  return std::move(*data);
}

// One look-up: the request for the address suffix, read through the response rules.
template <class Convert>
auto look_up(std::string_view base, const report::FirmwareQuery& query, std::string_view suffix,
             const CatalogOptions& options, Convert convert) -> decltype(read_api_response(ApiRequest{}, convert)) {
  auto request = firmware_api_request(base, query, suffix, options);
  if (!request) return std::unexpected(std::move(request).error());
  return read_api_response(*request, convert);
}

std::expected<void, Error> check_entries(const std::vector<FirmwareInfo>& firmwares, const std::string& sn) {
  for (const FirmwareInfo& f : firmwares) {
    if (!core::parse_version_trim_v(f.version)) {
      return std::unexpected(Error("firmware API returned invalid version '" + f.version + "'"));
    }
    if (!f.device_type_code.empty() && !sn.starts_with(f.device_type_code)) {
      return std::unexpected(Error("firmware device type '" + f.device_type_code + "' does not match device SN '" +
                                   sn + "'"));
    }
  }
  return {};
}

}  // namespace

std::string firmware_api_base_url() {
  if (const char* value = std::getenv("ZARN_API_URL"); value != nullptr && core::is_utf8(value)) return value;
  return ZARN_FIRMWARE_API_URL;
}

std::expected<ApiRequest, Error> firmware_api_request(std::string_view base, const report::FirmwareQuery& query,
                                                      std::string_view suffix, const CatalogOptions& options) {
  base = base.substr(0, base.find_last_not_of('/') + 1);
  const std::string trimmed(base);
  if (!sdk::net::scheme_allowed(trimmed)) return std::unexpected(Error("firmware API address must use https: " + trimmed));
  std::string url = trimmed + "/v2/firmwares" + std::string(suffix) + "?sn=" + sdk::net::url_encode(query.sn);
  if (query.hw_version) url += "&hw_version=" + sdk::net::url_encode(*query.hw_version);
  return ApiRequest{.url = std::move(url), .options = {.total_timeout = options.request_timeout}};
}

std::expected<std::vector<FirmwareInfo>, Error> fetch_firmware_catalog(bool show_spinner,
                                                                       const report::FirmwareQuery& query,
                                                                       const CatalogOptions& options) {
  console::Spinner spinner = console::new_spinner_string(!show_spinner, query.sn + ": fetching firmware catalog...");
  const std::string base = firmware_api_base_url();

  auto firmwares = with_context(look_up(base, query, "", options, report::firmware_list_from_json_value),
                                [&] { return query.sn + ": failed to query compatible firmware list"; });
  if (!firmwares) return firmwares;
  if (auto checked = check_entries(*firmwares, query.sn); !checked) return std::unexpected(std::move(checked).error());
  if (firmwares->empty()) return firmwares;

  // Every version parsed above, so the order is total.
  std::stable_sort(firmwares->begin(), firmwares->end(), [](const FirmwareInfo& a, const FirmwareInfo& b) {
    return core::compare_versions(a.version, b.version) == std::strong_ordering::greater;
  });

  auto latest = with_context(look_up(base, query, "/latest", options, report::latest_from_json_value),
                             [&] { return query.sn + ": failed to query latest compatible firmware"; });
  if (!latest) return std::unexpected(std::move(latest).error());
  const auto it = std::find_if(firmwares->begin(), firmwares->end(),
                               [&](const FirmwareInfo& f) { return f.id == latest->uuid; });
  if (it == firmwares->end()) {
    return std::unexpected(
        Error("latest firmware '" + latest->uuid + "' is missing from this device's compatible catalog"));
  }
  std::rotate(firmwares->begin(), it, it + 1);
  return firmwares;
}

std::expected<FirmwareInfo, Error> select_firmware(const std::vector<FirmwareInfo>& firmwares,
                                                   const std::optional<std::string>& version) {
  if (!version) {
    if (firmwares.empty()) return std::unexpected(Error("no firmware available for this device"));
    return firmwares.front();
  }
  const std::string_view wanted = core::trim_leading_v(*version);
  for (const FirmwareInfo& f : firmwares) {
    if (f.version == wanted) return f;
  }
  std::string available;
  for (const FirmwareInfo& f : firmwares) available += (available.empty() ? "" : ", ") + f.version;
  return std::unexpected(Error("firmware version '" + std::string(wanted) + "' not available for this device (available: " +
                               available + ")"));
}

}  // namespace zarn::cli::upgrade
