#pragma once
// The release look-up of the self-update: the latest release of the tool's repository on the release API, the
// records read from its answer, and the asset that fits this build.
//
//   auto release = fetch_latest_release(std::chrono::seconds(10));
//   auto asset = select_release_asset(*release, core::trim_leading_v(release->tag_name));

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::cli::update {

// The publisher of the tool and its Skills (the build's ZARN_RELEASE_ORG): the owner part of the default release
// repository and the author its Skills name.
std::string_view publisher_id();

struct ReleaseAsset {
  std::string name = {};
  std::uint64_t size = 0;
  std::optional<std::string> digest = {};  // "sha256:" and hex
  std::string browser_download_url = {};

  friend bool operator==(const ReleaseAsset&, const ReleaseAsset&) = default;
};

struct LatestRelease {
  std::string tag_name = {};
  std::string html_url = {};
  std::optional<std::string> body = {};
  bool draft = false;
  bool prerelease = false;
  std::vector<ReleaseAsset> assets = {};

  friend bool operator==(const LatestRelease&, const LatestRelease&) = default;
};

// ZARN_UPDATE_REPO when set (even empty), else the tool's own repository, "<publisher>/zarn-cli".
std::string release_repository();
// The release API's base address: ZARN_RELEASE_API_URL when set and not empty, else the build's setting; without
// a trailing slash.
std::string release_api_base();
// GH_TOKEN, else GITHUB_TOKEN, trimmed; none when both are unset or blank.
std::optional<std::string> release_token();

// One GET of an API address with the look-up's headers (the token only as "Authorization: Bearer ..."), bounded
// by `timeout` as a whole; the body of a success. Errors: "release API address must use https: <url>" before any
// request (plain http only to a loopback address), and "failed to query <url>" around a transport failure or an
// error status.
std::expected<std::string, Error> release_api_get(const std::string& url, std::chrono::milliseconds timeout,
                                                  std::stop_token stop = {});

// The repository's latest release: "failed to parse GitHub release response" around an unreadable answer,
// "latest release is a draft or prerelease".
std::expected<LatestRelease, Error> fetch_latest_release(std::chrono::milliseconds timeout, std::stop_token stop = {});
// The answer's text read as a release (unknown keys ignored).
std::expected<LatestRelease, Error> parse_latest_release(std::string_view body);

// "zarn_<version>_<build target>.tar.gz".
std::string release_asset_name(std::string_view version);
// The first asset of that name for `version` (the tag without its leading "v"s), else
// "release <tag> has no asset named '<name>'".
std::expected<ReleaseAsset, Error> select_release_asset(const LatestRelease& release, std::string_view version);

}  // namespace zarn::cli::update

namespace zarn::core::schemas {

// `name`, `size` and `browser_download_url` are required; `digest` may be absent or null.
template <>
struct Schema<cli::update::ReleaseAsset> {
  using T = cli::update::ReleaseAsset;
  static constexpr TypeInfo info{.name = "ReleaseAsset", .module = "release_asset"};
  static constexpr auto fields = FieldList{
      schemas::field("name", &T::name),
      schemas::field("size", &T::size),
      schemas::field("digest", &T::digest, {.has_default = true}),
      schemas::field("browser_download_url", &T::browser_download_url),
  };
};

// `tag_name` and `html_url` are required; the others take their defaults when absent.
template <>
struct Schema<cli::update::LatestRelease> {
  using T = cli::update::LatestRelease;
  static constexpr TypeInfo info{.name = "LatestRelease", .module = "latest_release"};
  static constexpr auto fields = FieldList{
      schemas::field("tag_name", &T::tag_name),
      schemas::field("html_url", &T::html_url),
      schemas::field("body", &T::body, {.has_default = true}),
      schemas::field("draft", &T::draft, {.has_default = true}),
      schemas::field("prerelease", &T::prerelease, {.has_default = true}),
      schemas::field("assets", &T::assets, {.has_default = true}),
  };
};

}  // namespace zarn::core::schemas

ZARN_SCHEMA_EXTERN(zarn::cli::update::ReleaseAsset)
ZARN_SCHEMA_EXTERN(zarn::cli::update::LatestRelease)
