/*
 * Asks the release API for the latest release and picks the archive built for this platform. The
 * environment is read anew at each look-up for the base address, the repository and the token, and
 * these go into one bounded GET whose body is then parsed. Transport, status and parse failures
 * come back as errors wrapped in the step that failed. Selecting an asset is a separate step that
 * needs no network.
 */
#include "commands/update/release.hpp"

#include <cstdlib>

#include "build_info.hpp"
#include "format/trim.hpp"
#include "infra/download.hpp"
#include "zarn/core/schemas/codec_impl.hpp"
#include "zarn/core/semver.hpp"
#include "zarn/sdk/net/url.hpp"

#ifndef ZARN_RELEASE_API_URL
#define ZARN_RELEASE_API_URL "https://releases.invalid"
#endif
#ifndef ZARN_RELEASE_ORG
// Must be defined as a string literal: `release_repository` joins it to "/zarn-cli" by literal
// concatenation.
#define ZARN_RELEASE_ORG "zarn-org"
#endif

ZARN_SCHEMA_INSTANTIATE(zarn::cli::update::ReleaseAsset)
ZARN_SCHEMA_INSTANTIATE(zarn::cli::update::LatestRelease)

namespace zarn::cli::update {

std::string_view publisher_id() { return ZARN_RELEASE_ORG; }

std::string release_repository() {
  if (const char* repo = std::getenv("ZARN_UPDATE_REPO"); repo != nullptr) return repo;
  return ZARN_RELEASE_ORG "/zarn-cli";
}

std::string release_api_base() {
  std::string base = ZARN_RELEASE_API_URL;
  // An empty variable counts as unset here, unlike in `release_repository`. Callers append
  // "/repos/...", so the slashes stripped below would otherwise be doubled.
  if (const char* value = std::getenv("ZARN_RELEASE_API_URL"); value != nullptr && *value != '\0') base = value;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::optional<std::string> release_token() {
  for (const char* name : {"GH_TOKEN", "GITHUB_TOKEN"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    // A blank GH_TOKEN does not end the search; GITHUB_TOKEN still gets its turn.
    if (const auto token = format::trim_blanks(value); !token.empty()) return std::string(token);
  }
  return std::nullopt;
}

std::expected<std::string, Error> release_api_get(const std::string& url, std::chrono::milliseconds timeout,
                                                  std::stop_token stop) {
  // This look-up decides which program replaces this one: never over plain http to another host.
  if (!sdk::net::scheme_allowed(url)) return std::unexpected(Error("release API address must use https: " + url));
  download::RequestOptions options{.headers = {{"Accept", "application/vnd.github+json"}}, .total_timeout = timeout,
                                      .stop = std::move(stop)};
  // Added only after the scheme check above, so a refused address never gets as far as a request
  // with the token. Without a token the request goes out unauthenticated.
  if (auto token = release_token()) options.headers.push_back({"Authorization", "Bearer " + *token});
  const auto context = [&] { return "failed to query " + sdk::net::shown_url(url); };
  auto response = download::DownloadClient::shared().get_text(url, options);
  if (!response) return std::unexpected(Error::caused_by(context(), std::move(response).error()));
  // An HTTP error status is still a completed transfer for the client, so it has to be turned into
  // a failure here, before its body could be parsed as a release.
  if (response->status >= 400) {
    return std::unexpected(Error::caused_by(context(), Error("HTTP status " + std::to_string(response->status))));
  }
  return std::move(response->body);
}

std::expected<LatestRelease, Error> parse_latest_release(std::string_view body) {
  auto release = core::schemas::from_json_text<LatestRelease>(body);
  if (!release) {
    return std::unexpected(Error::caused_by("failed to parse GitHub release response", Error(release.error().to_string())));
  }
  if (release->draft || release->prerelease) return std::unexpected(Error("latest release is a draft or prerelease"));
  return std::move(*release);
}

std::expected<LatestRelease, Error> fetch_latest_release(std::chrono::milliseconds timeout, std::stop_token stop) {
  auto body = release_api_get(release_api_base() + "/repos/" + release_repository() + "/releases/latest", timeout,
                              std::move(stop));
  if (!body) return std::unexpected(std::move(body).error());
  return parse_latest_release(*body);
}

// `version` comes without its "v": for 1.4.0 and a build target x86_64-linux the name is
// "zarn_1.4.0_x86_64-linux.tar.gz".
std::string release_asset_name(std::string_view version) {
  return "zarn_" + std::string(version) + "_" + std::string(build_info().target) + ".tar.gz";
}

std::expected<ReleaseAsset, Error> select_release_asset(const LatestRelease& release, std::string_view version) {
  const std::string name = release_asset_name(version);
  for (const ReleaseAsset& asset : release.assets) {
    // The name must match in full, and the asset is returned as a copy, so it may outlive
    // `release`.
    if (asset.name == name) return asset;
  }
  return std::unexpected(Error("release " + release.tag_name + " has no asset named '" + name + "'"));
}

}  // namespace zarn::cli::update
