/*
 * Serves repository files from a cache on disk and falls back to a download when the cached copy
 * is absent or fails its check. fetch_model_asset validates the commit and path first, since both
 * become part of a file path and a URL. Bytes from either source must pass the size budget and the
 * caller's check before they are returned, and only downloaded bytes that passed are stored.
 * Storing is optional to the result: when it fails, the caller still gets the bytes and a later
 * call downloads them again.
 */
#include "infra/model_assets.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "infra/download.hpp"
#include "infra/home.hpp"
#include "zarn/core/utf8.hpp"
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"
#include "zarn/sdk/model_assets.hpp"

namespace zarn::cli::infra {
namespace {

namespace fs = std::filesystem;

// Full 40-digit hashes only, so a branch name or a shortened hash is refused. Either letter case
// passes, and the text is used unchanged as the cache directory name.
bool is_commit_id(std::string_view s) {
  return s.size() == 40 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Relative, every segment a plain name: the path goes into an address and below the cache directory.
bool is_safe_relative_path(std::string_view p) {
  if (p.empty() || p.starts_with('/')) return false;
  // These are substring searches, stricter than a test per segment: "meshes/a..b.stl" is refused
  // as well as "../b.stl".
  for (const std::string_view bad : {"..", "\\", ":", "//"}) {
    if (p.find(bad) != std::string_view::npos) return false;
  }
  return std::none_of(p.begin(), p.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

Error budget_error(std::uint64_t size) {
  return Error("model assets need " + std::to_string(size) + " bytes, exceeding the " +
               std::to_string(kModelAssetBudget) + "-byte visualization history budget");
}

Error io_error(const std::error_code& ec) { return Error(ec.message()); }

std::string source_url(std::string_view commit, std::string_view path) {
  const sdk::model_assets::ModelAssetSettings s = sdk::model_assets::model_asset_settings();
  std::string base = s.raw_base;
  // Drops trailing slashes so that the join below adds exactly one. If the base is empty or all
  // slashes, npos + 1 wraps to 0 and the whole string is erased.
  base.erase(base.find_last_not_of('/') + 1);
  std::string url = base + "/" + sdk::net::url_encode(s.organisation) + "/" + sdk::net::url_encode(s.repository) +
                    "/" + std::string(commit);
  // Segments are encoded one at a time so the slashes between them stay literal. For "a/b.stl"
  // (size 7) the first pass takes "a" and moves start to 2; the second finds no slash, takes
  // "b.stl" up to 7 and sets start to 8, which ends the loop.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    url += "/" + sdk::net::url_encode(path.substr(start, slash - start));
    start = slash + 1;
  }
  return url;
}

std::expected<std::string, Error> read_cached(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(Error(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(Error(std::strerror(errno)));
  return bytes;
}

std::expected<std::string, Error> download(std::string_view commit, std::string_view path) {
  auto response = download::download_get(source_url(commit, path));
  if (!response) {
    return std::unexpected(
        Error("failed to download model asset " + std::string(path) + ": " + response.error().alternate()));
  }
  const auto declared = response->content_length();
  // Refuses an oversized asset from its header, before any of the body is copied into memory.
  if (declared && *declared >= kModelAssetBudget) return std::unexpected(budget_error(*declared));
  std::string bytes;
  const download::ByteSink into_memory = [&](std::span<const char> chunk) -> std::expected<void, Error> {
    bytes.append(chunk.data(), chunk.size());
    return {};
  };
  // Without a declared length the budget itself is the limit. A body of exactly 7340032 bytes
  // still passes the copy, and the caller's size check then refuses it.
  auto copied = download::copy_with_limits(*response, into_memory, declared.value_or(kModelAssetBudget));
  if (!copied) {
    return std::unexpected(std::move(copied).error().context("failed to read downloaded model asset " +
                                                             std::string(path)));
  }
  return bytes;
}

// Best effort: a temporary file beside the target, moved into place; any failure leaves no file behind.
void store(const fs::path& file, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return;
  // In the target's own directory, so the rename stays on one file system and readers see either
  // the old file or the complete new one. mkstemp overwrites the X's with the name it chose.
  std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return;
  bool ok = true;
  // A write may take fewer bytes than asked: if 4 of 10 are accepted, the next call sends the
  // remaining 6 from offset 4. An interrupted call is repeated with ok still true.
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // close stands first in the condition so that the descriptor is released even after a failed
  // write; an error from close also keeps the file out of the cache.
  ok = ::close(fd) == 0 && ok;
  if (ok) fs::rename(tmpl, file, ec);
  if (!ok || ec) fs::remove(tmpl, ec);
}

}  // namespace

std::expected<void, Error> default_model_asset_check(std::string_view, ModelAssetKind kind, std::string_view bytes) {
  if (kind == ModelAssetKind::RobotDescription) {
    if (!core::is_utf8(bytes)) return std::unexpected(Error("model URDF is not UTF-8"));
    if (auto tree = gauge::read_urdf(bytes); !tree) return std::unexpected(Error(tree.error().chain()));
    return {};
  }
  if (bytes.empty()) return std::unexpected(Error("model asset is empty"));
  return {};
}

std::expected<std::string, Error> fetch_model_asset(std::string_view commit, std::string_view path,
                                                    ModelAssetKind kind, const ModelAssetCheck& check) {
  const auto config = config_dir();
  if (!config) return std::unexpected(Error("cannot locate home directory for model asset cache"));
  if (!is_commit_id(commit)) return std::unexpected(Error("invalid model asset source commit " + std::string(commit)));
  if (!is_safe_relative_path(path)) return std::unexpected(Error("unsafe model asset path " + std::string(path)));
  const fs::path cached = *config / "assets" / std::string(commit) / std::string(path);
  const std::string cached_text = cached.string();

  std::error_code ec;
  // If exists itself fails it returns false, and the asset is downloaded as though it were not
  // cached.
  if (fs::exists(cached, ec)) {
    const auto size = fs::file_size(cached, ec);
    if (ec) return std::unexpected(io_error(ec));
    // Sized before reading, so an oversized file is not loaded. This ends the call with an error,
    // but the file is removed, so a later call can download it anew.
    if (size >= kModelAssetBudget) {
      fs::remove(cached, ec);
      return std::unexpected(Error::caused_by("cached model asset " + cached_text + " is too large", budget_error(size)));
    }
    auto bytes = with_context(read_cached(cached), "failed to read cached model asset " + cached_text);
    if (!bytes) return bytes;
    if (check(path, kind, *bytes)) return bytes;
    fs::remove(cached, ec);  // fetched again below
  }

  auto bytes = with_context(download(commit, path), "failed to download model asset for cache " + cached_text);
  if (!bytes) return bytes;
  if (bytes->size() >= kModelAssetBudget) return std::unexpected(budget_error(bytes->size()));
  if (auto valid = check(path, kind, *bytes); !valid) {
    return std::unexpected(std::move(valid).error().context("invalid downloaded model asset for cache " + cached_text));
  }
  store(cached, *bytes);
  return bytes;
}

}  // namespace zarn::cli::infra
