#include "commands/upgrade/firmware_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "commands/update/state.hpp"
#include "commands/upgrade/catalog.hpp"
#include "commands/upgrade/package.hpp"
#include "console/lines.hpp"
#include "console/progress_bar.hpp"
#include "infra/download.hpp"
#include "infra/output_path.hpp"
#include "infra/sha256.hpp"
#include "zarn/sdk/net/url.hpp"

namespace zarn::cli::upgrade {
namespace fs = std::filesystem;
namespace {

bool is_sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Every missing directory of `dir`, made private to the user.
std::expected<void, Error> make_private_dirs(const fs::path& dir) {
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int error = errno;
    if (error == EEXIST && fs::is_directory(partial)) continue;
    return std::unexpected(Error::caused_by("cannot create firmware cache dir " + dir.string(),
                                            Error(std::strerror(error == EEXIST ? ENOTDIR : error))));
  }
  return {};
}

std::string download_address(std::string_view api_base, std::string_view download_url) {
  if (download_url.starts_with("http")) return std::string(download_url);
  while (api_base.ends_with('/')) api_base.remove_suffix(1);
  return std::string(api_base) + std::string(download_url);
}

// The image beside the package, replaced whole: a second run never sees it half-written.
std::expected<fs::path, Error> write_image(const fs::path& dir, std::string_view image) {
  const fs::path target = dir / "firmware.bin";
  auto file = write_new_file((dir / ".firmware.bin.XXXXXX").string(), 0, image);
  if (!file) return std::unexpected(Error::caused_by("cannot write " + target.string(), std::move(file).error()));
  std::error_code ec;
  fs::rename(file->path(), target, ec);
  if (ec) return std::unexpected(Error::caused_by("cannot write " + target.string(), Error(ec.message())));
  file->release();
  return target;
}

}  // namespace

std::expected<void, Error> verify_cached_zip_sha256(const fs::path& path, std::string_view expected) {
  auto actual = infra::sha256_file_hex(path);
  if (!actual) {
    return std::unexpected(Error(actual.error() == infra::FileHashFailure::Open
                                     ? "cannot open '" + path.string() + "' for hashing"
                                     : std::string("failed to hash file")));
  }
  if (!infra::equal_ignoring_ascii_case(*actual, expected)) {
    return std::unexpected(Error("firmware zip sha256 mismatch: expected " + std::string(expected) + ", got " +
                                 *actual + " (corrupted download or cache)"));
  }
  return {};
}

std::expected<void, Error> download_firmware(std::string_view api_base, const report::FirmwareInfo& firmware,
                                             const fs::path& package_dir, const fs::path& zip_path,
                                             bool hide_progress, bool omit_version, const std::function<bool()>& stop) {
  const std::string url = download_address(api_base, firmware.download_url);
  const std::string shown = sdk::net::shown_url(url);  // a signed address's query stays out of the texts
  console::ProgressBar bar(hide_progress, console::BarShape::Bytes,
                           omit_version ? "downloading firmware" : "downloading firmware " + firmware.version,
                           firmware.file_size);
  std::string pattern = (package_dir / ".firmware.zip.XXXXXX").string();
  const int fd = ::mkstemps(pattern.data(), 0);  // mode 0600
  if (fd < 0) {
    return std::unexpected(Error::caused_by("cannot write to " + package_dir.string(), Error(std::strerror(errno))));
  }
  TempImage temp{fs::path(pattern)};  // removed on every failure below
  const auto closed = [fd] { return ::close(fd) == 0; };

  auto response = download::download_get(url);
  if (!response) {
    closed();
    return std::unexpected(Error::caused_by("failed to download " + shown, std::move(response).error()));
  }
  const download::ByteSink sink = [fd](std::span<const char> bytes) -> std::expected<void, Error> {
    if (!console::write_all(fd, std::string_view(bytes.data(), bytes.size()))) {
      return std::unexpected(Error(std::strerror(errno)));
    }
    return {};
  };
  auto copied = download::copy_with_limits(*response, sink, firmware.file_size,
                                           [&bar](std::uint64_t n) { bar.advance(n); }, {.stop = stop});
  if (!copied) {
    closed();
    return std::unexpected(Error::caused_by("download from " + shown + " failed", std::move(copied).error()));
  }
  const bool synced = ::fsync(fd) == 0;
  const int sync_error = errno;
  if (!closed() || !synced) {
    return std::unexpected(Error::caused_by("cannot write to " + package_dir.string(),
                                            Error(std::strerror(synced ? errno : sync_error))));
  }
  bar.finish_and_clear();
  // Checked before it takes the package's name: a package that does not match never sits in the cache.
  if (auto ok = verify_cached_zip_sha256(temp.path(), firmware.sha256); !ok) return ok;
  std::error_code ec;
  fs::rename(temp.path(), zip_path, ec);
  if (ec) {
    return std::unexpected(Error::caused_by("cannot persist download to " + zip_path.string(), Error(ec.message())));
  }
  temp.release();
  return {};
}

std::expected<fs::path, Error> resolve_cached_firmware(const report::FirmwareInfo& firmware, bool hide_progress,
                                                       bool omit_version, const std::function<bool()>& stop) {
  // Checked first: the text names a directory, so nothing else from the service may become a path.
  if (!is_sha256_text(firmware.sha256)) {
    return std::unexpected(Error("invalid firmware sha256 '" + firmware.sha256 + "' from API"));
  }
  const auto home = update::home_from_env();
  if (!home) return std::unexpected(Error("HOME not set; cannot locate firmware cache"));
  const fs::path dir = *home / ".zarn" / "cli" / "firmware" / firmware.sha256;
  if (auto made = make_private_dirs(dir); !made) return std::unexpected(std::move(made).error());

  const fs::path zip = dir / "firmware.zip";
  bool cached = false;
  if (infra::path_exists(zip)) {
    cached = verify_cached_zip_sha256(zip, firmware.sha256).has_value();
    std::error_code ec;
    if (!cached) fs::remove(zip, ec);  // repaired by downloading it again
  }
  if (!cached) {
    auto downloaded =
        download_firmware(firmware_api_base_url(), firmware, dir, zip, hide_progress, omit_version, stop);
    if (!downloaded) return std::unexpected(std::move(downloaded).error());
  }

  auto package = read_firmware_package(zip);
  if (!package) return std::unexpected(std::move(package).error());
  if (package->manifest.version != firmware.version) {
    return std::unexpected(Error("firmware package version mismatch: manifest says " + package->manifest.version +
                                 ", catalog says " + firmware.version + " (stale cache or API inconsistency)"));
  }
  return write_image(dir, package->image);
}

}  // namespace zarn::cli::upgrade
