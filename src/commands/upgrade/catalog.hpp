#pragma once
// The firmware catalog: which firmware images exist for one device, the latest compatible first.
//
//   auto firmwares = fetch_firmware_catalog(show_spinner, {.sn = sn, .hw_version = hw});
//   auto chosen = select_firmware(*firmwares, requested_version);

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "infra/download.hpp"
#include "report/upgrade.hpp"

namespace zarn::cli::upgrade {

struct CatalogOptions {
  // Each request, from connection set-up to the end of its body.
  std::chrono::milliseconds request_timeout{10'000};
};

// ZARN_API_URL when it is set and UTF-8 (an empty value included), else the built-in base.
std::string firmware_api_base_url();

struct ApiRequest {
  std::string url;
  download::RequestOptions options;
};

// "{base}/v2/firmwares{suffix}?sn=...[&hw_version=...]" with one "/" after the base. The base must use https,
// except on a loopback address: the catalog's digest is the only check of what goes onto a hand.
std::expected<ApiRequest, Error> firmware_api_request(std::string_view base, const report::FirmwareQuery& query,
                                                      std::string_view suffix, const CatalogOptions& options = {});

// The compatible list, checked, sorted highest version first (stable), with the latest entry moved to the front;
// empty only when the service listed nothing.
std::expected<std::vector<report::FirmwareInfo>, Error> fetch_firmware_catalog(bool show_spinner,
                                                                                const report::FirmwareQuery& query,
                                                                                const CatalogOptions& options = {});

// The first entry when no version is asked for, else the first whose version text equals the request without
// its leading "v"s.
std::expected<report::FirmwareInfo, Error> select_firmware(const std::vector<report::FirmwareInfo>& firmwares,
                                                           const std::optional<std::string>& version);

}  // namespace zarn::cli::upgrade
