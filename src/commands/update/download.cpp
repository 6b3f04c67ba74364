/*
 * Downloads a release asset into a temporary file and hands that file over only once its SHA-256
 * matches the digest published with the asset. The order in download_release_asset carries the
 * guarantee: write, sync, hash the file by its path, compare, and only then return it. The small
 * functions before it map names to archive kinds and back, and take the digest apart.
 */
#include "commands/update/download.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "infra/sha256.hpp"
#include "zarn/sdk/net/url.hpp"

namespace zarn::cli::update {

// The match is case-sensitive and on the suffix only: "zarn.tar.gz" is TarGz, while "zarn.tgz" is
// refused.
std::expected<ArchiveKind, Error> release_archive_kind(std::string_view name) {
  if (name.ends_with(".tar.gz")) return ArchiveKind::TarGz;
  if (name.ends_with(".zip")) return ArchiveKind::Zip;
  return std::unexpected(Error("unsupported release archive: " + std::string(name)));
}

std::string_view archive_suffix(ArchiveKind kind) { return kind == ArchiveKind::TarGz ? ".tar.gz" : ".zip"; }

// The result is a view into `digest`, so the caller's optional must outlive it; passing a
// temporary would leave it dangling. "sha256:ab12" yields "ab12". The hex part is not examined
// here: a malformed one fails in the comparison of check_asset_digest.
std::expected<std::string_view, Error> sha256_hex_of(const std::optional<std::string>& digest) {
  if (!digest) return std::unexpected(Error("release asset has no SHA-256 digest"));
  constexpr std::string_view kPrefix = "sha256:";
  if (!digest->starts_with(kPrefix)) return std::unexpected(Error("unsupported digest format: " + *digest));
  return std::string_view(*digest).substr(kPrefix.size());
}

std::expected<void, Error> check_asset_digest(const std::optional<std::string>& digest, std::string_view computed) {
  auto expected = sha256_hex_of(digest);
  if (!expected) return std::unexpected(std::move(expected).error());
  // Hex digits may come in either case, so "AB" and "ab" count as the same digest.
  if (!infra::equal_ignoring_ascii_case(*expected, computed)) {
    return std::unexpected(Error("sha256 mismatch: expected " + std::string(*expected) + ", got " + std::string(computed) +
                                 " (corrupted download, please retry `zarn update`)"));
  }
  return {};
}

std::expected<TempFile, Error> download_release_asset(const ReleaseAsset& asset, ArchiveKind kind,
                                                      const std::filesystem::path& dir,
                                                      const download::ProgressHook& progress,
                                                      const std::function<bool()>& stop) {
  auto file = TempFile::create(dir, archive_suffix(kind));
  if (!file) return std::unexpected(std::move(file).error());
  const std::string& url = asset.browser_download_url;
  // Error messages use this form of the address; the request itself uses `url`.
  const std::string shown = sdk::net::shown_url(url);
  auto response = download::download_get(url);
  if (!response) return std::unexpected(Error::caused_by("failed to download " + shown, std::move(response).error()));
  const int fd = file->fd();
  // Takes every byte or returns an error: after a write of 4 out of 10 bytes, the span shrinks to
  // the remaining 6. It holds only the descriptor number, so `file` must stay open until the copy
  // is done.
  const download::ByteSink sink = [fd](std::span<const char> bytes) -> std::expected<void, Error> {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Error(std::strerror(errno)));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  };
  auto copied = download::copy_with_limits(*response, sink, asset.size, progress, {.stop = stop});
  if (!copied) return std::unexpected(Error::caused_by("download from " + shown + " failed", std::move(copied).error()));
  if (::fsync(fd) != 0) return std::unexpected(cannot_write_to(dir, Error(std::strerror(errno))));
  // Hashed from what is on disk, which is what gets opened as the archive.
  auto computed = sha256_file(file->path());
  if (!computed) return std::unexpected(std::move(computed).error());
  // A missing digest is an error too, so an asset published without one is never returned.
  if (auto ok = check_asset_digest(asset.digest, *computed); !ok) return std::unexpected(std::move(ok).error());
  return std::move(*file);
}

}  // namespace zarn::cli::update
