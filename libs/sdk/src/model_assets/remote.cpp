// The repository look-up: the head commit of the main branch (the branch reference, else the commit feed), then
// the file at that commit. Every answer is outside input: bodies are capped and the commit id is checked before
// it goes into an address.
#include <algorithm>
#include <cstdlib>

#include "model_assets/settings.hpp"
#include "zarn/core/utf8.hpp"
#include "zarn/sdk/model_assets.hpp"
#include "zarn/sdk/net/http_client.hpp"

namespace zarn::sdk::model_assets {
namespace {

constexpr std::size_t kRefCap = 1 << 20;
constexpr std::size_t kFeedCap = 4 << 20;
constexpr std::size_t kFileCap = 16 << 20;

std::string setting(const char* name, std::string_view built) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(built);
}

std::string trimmed_base(std::string base) {
  base.erase(base.find_last_not_of('/') + 1);
  return base;
}

bool is_commit_id(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// One GET: the whole body as text, or why there is none.
std::expected<std::string, std::string> http_get(const std::string& url, std::size_t cap,
                                                 std::chrono::milliseconds timeout) {
  auto response = net::fetch({.url = url,
                              .user_agent = "zarn-sdk-model-assets",
                              .limits = {.connect_timeout = timeout, .idle_timeout = timeout,
                                         .total_timeout = timeout, .max_body = cap}});
  if (!response) return std::unexpected(response.error().text());
  if (response->status >= 400 && response->status <= 599) {
    return std::unexpected("HTTP status " + std::to_string(response->status) + " from " + net::shown_url(url));
  }
  if (!core::is_utf8(response->body)) return std::unexpected("response from " + net::shown_url(url) + " is not UTF-8");
  return std::move(response->body);
}

// The hexadecimal digits right after the first marker, when there are exactly 40.
std::optional<std::string> commit_from_feed(std::string_view feed, std::string_view marker) {
  const auto at = marker.empty() ? std::string_view::npos : feed.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = feed.substr(at + marker.size());
  const auto end = std::find_if(rest.begin(), rest.end(), [](char c) { return !std::isxdigit(static_cast<unsigned char>(c)); });
  const std::string_view digits = rest.substr(0, static_cast<std::size_t>(end - rest.begin()));
  if (digits.size() != 40) return std::nullopt;
  return std::string(digits);
}

}  // namespace

ModelAssetSettings model_asset_settings() {
  return ModelAssetSettings{
      .api_base = setting("ZARN_MODEL_API_URL", settings::kApiBase),
      .web_base = setting("ZARN_MODEL_WEB_URL", settings::kWebBase),
      .raw_base = setting("ZARN_RAW_URL", settings::kRawBase),
      .organisation = setting("ZARN_MODEL_ORG", settings::kOrganisation),
      .repository = setting("ZARN_MODEL_REPO", settings::kRepository),
      .commit_marker = setting("ZARN_MODEL_COMMIT_MARKER", settings::kCommitMarker),
  };
}

std::expected<std::pair<std::string, std::string>, ModelAssetError> fetch_public_asset(
    std::string_view path, const ModelAssetSettings& s) {
  const std::string repo = "/" + s.organisation + "/" + s.repository;

  // The branch reference; any failure, or a sha that is not a commit id, only moves on to the feed.
  std::optional<std::string> commit;
  if (auto ref = http_get(trimmed_base(s.api_base) + "/repos" + repo + "/git/ref/heads/main", kRefCap,
                          s.request_timeout)) {
    if (auto parsed = ref_deserialize_json(*ref); parsed && is_commit_id(parsed->object.sha)) {
      commit = parsed->object.sha;
    }
  }
  if (!commit) {
    auto feed = http_get(trimmed_base(s.web_base) + repo + "/commits/main.atom", kFeedCap, s.request_timeout);
    if (!feed) return std::unexpected(PublicAssetUnavailable{feed.error()});
    commit = commit_from_feed(*feed, s.commit_marker);
    if (!commit) {
      return std::unexpected(PublicAssetUnavailable{"ref API and commit feed fallback returned no commit"});
    }
  }

  auto file = http_get(trimmed_base(s.raw_base) + repo + "/" + *commit + "/" + std::string(path), kFileCap,
                       s.request_timeout);
  if (!file) return std::unexpected(PublicAssetUnavailable{file.error()});
  return std::pair{std::move(*commit), std::move(*file)};
}

}  // namespace zarn::sdk::model_assets
