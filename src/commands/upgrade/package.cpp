#include "commands/upgrade/package.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "console/lines.hpp"
#include "infra/sha256.hpp"
#include "zarn/core/schemas/codec.hpp"
#include "zarn/runtime/fd.hpp"

namespace zarn::cli::upgrade {
namespace fs = std::filesystem;
namespace {

constexpr std::array<char, 4> kZipMagic = {'P', 'K', '\x03', '\x04'};
constexpr std::array<char, 4> kBareImageMagic = {'N', 'R', 'A', 'Z'};

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

Error image_too_big(std::string_view name) {
  return Error("'" + std::string(name) + "' in package exceeds maximum allowed size (16 MiB)");
}
Error manifest_too_big() { return Error("manifest.json in package exceeds maximum allowed size (1 MiB)"); }

// At most `cap` bytes of the entry; none on a read failure. The cap is one above the limit, so an entry whose
// header understates its size is still cut off there and seen to be too big.
std::optional<std::string> read_entry(zip_file_t* entry, std::uint64_t cap) {
  std::string bytes;
  std::array<char, 65'536> chunk{};
  while (bytes.size() < cap) {
    const std::uint64_t want = std::min<std::uint64_t>(chunk.size(), cap - bytes.size());
    const zip_int64_t n = zip_fread(entry, chunk.data(), want);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

std::expected<report::Manifest, Error> parse_manifest(std::string_view text) {
  auto manifest = core::schemas::from_json_text<report::Manifest>(text);
  if (!manifest) {
    return std::unexpected(Error::caused_by("failed to parse manifest.json", Error(manifest.error().to_string())));
  }
  return std::move(*manifest);
}

}  // namespace

std::expected<TempImage, Error> write_new_file(std::string pattern, int suffix_length, std::string_view bytes) {
  rt::Fd fd(::mkstemps(pattern.data(), suffix_length));  // mode 0600
  if (fd.get() < 0) return std::unexpected(Error(std::strerror(errno)));
  TempImage file{fs::path(pattern)};
  if (!console::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    return std::unexpected(Error(std::strerror(errno)));
  }
  return file;
}

std::expected<FirmwarePackage, Error> read_firmware_package(const fs::path& path) {
  rt::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error("cannot open firmware package '" + path.string() + "'"));
  int zip_error = 0;
  Archive archive(zip_fdopen(fd.get(), ZIP_RDONLY, &zip_error));
  if (archive == nullptr) return std::unexpected(Error("'" + path.string() + "' is not a valid zip archive"));
  fd.release();  // the archive owns it now

  std::optional<std::string> image;
  std::optional<report::Manifest> manifest;
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
      return std::unexpected(Error("failed to read zip entry"));
    }
    const std::string_view name = stat.name;
    const bool is_image = name.ends_with(".bin");
    if (!is_image && !name.ends_with("manifest.json")) continue;
    if (is_image && image) return std::unexpected(Error("firmware package contains multiple .bin files"));
    const std::uint64_t limit = is_image ? kMaxPackageImageBytes : kMaxManifestBytes;
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > limit) {
      return std::unexpected(is_image ? image_too_big(name) : manifest_too_big());
    }
    const std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), index, 0));
    if (entry == nullptr) return std::unexpected(Error("failed to read zip entry"));
    auto bytes = read_entry(entry.get(), limit + 1);
    if (!bytes) {
      return std::unexpected(Error(is_image ? "failed to read '" + std::string(name) + "' from package"
                                            : std::string("failed to read manifest.json from package")));
    }
    if (bytes->size() > limit) return std::unexpected(is_image ? image_too_big(name) : manifest_too_big());
    if (is_image) {
      image = std::move(*bytes);
      continue;
    }
    auto parsed = parse_manifest(*bytes);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    manifest = std::move(*parsed);  // a later manifest replaces an earlier one
  }
  if (!image) return std::unexpected(Error("firmware package has no .bin file"));
  if (!manifest) return std::unexpected(Error("firmware package has no manifest.json"));

  const report::ManifestDigest& digest = manifest->digest;
  if (!infra::equal_ignoring_ascii_case(digest.algorithm, "sha256")) {
    return std::unexpected(
        Error("unsupported manifest digest algorithm '" + digest.algorithm + "' (expected sha256)"));
  }
  const std::string actual = infra::sha256_hex(*image);
  if (!infra::equal_ignoring_ascii_case(digest.value, actual)) {
    return std::unexpected(Error("firmware bin digest mismatch: manifest declares " + digest.value + ", actual " +
                                 actual + " (corrupted package)"));
  }
  return FirmwarePackage{.image = std::move(*image), .manifest = std::move(*manifest)};
}

std::expected<FirmwareFile, Error> read_firmware_file(const fs::path& path) {
  const std::string shown = path.string();
  rt::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error("cannot open '" + shown + "' for magic check"));
  std::array<char, 4> magic{};
  std::size_t got = 0;
  while (got < magic.size()) {
    const ssize_t n = ::read(fd.get(), magic.data() + got, magic.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error("failed to read magic bytes from '" + shown + "'"));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == magic.size() && magic == kZipMagic) {
    auto package = read_firmware_package(path);
    if (!package) return std::unexpected(std::move(package).error());
    return FirmwareFile{.path = shown, .package = std::move(*package)};
  }
  if (got == magic.size() && magic == kBareImageMagic) return FirmwareFile{.path = shown, .package = std::nullopt};
  return std::unexpected(
      Error("'" + shown + "' is not a firmware file; expected an official .zip package or a binary .bin firmware"));
}

std::expected<FirmwareSource, Error> extract_firmware_file(FirmwareFile file) {
  if (!file.package) return FirmwareSource{.bin_path = file.path, .manifest = std::nullopt, .temp_image = std::nullopt};
  std::error_code ec;
  const fs::path temp_dir = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(Error(ec.message()));
  auto temp = write_new_file((temp_dir / "zarn-fw-XXXXXX.bin").string(), 4, file.package->image);
  if (!temp) return std::unexpected(std::move(temp).error());
  FirmwareSource source{.bin_path = temp->path().string(), .manifest = std::move(file.package->manifest), .temp_image = {}};
  source.temp_image = std::move(*temp);
  return source;
}

std::expected<FirmwareSource, Error> open_firmware_file(const fs::path& path) {
  auto file = read_firmware_file(path);
  if (!file) return std::unexpected(std::move(file).error());
  return extract_firmware_file(std::move(*file));
}

std::expected<std::uint64_t, Error> read_local_firmware_file(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(Error("cannot read firmware file '" + path.string() + "': " + std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(Error("firmware path '" + path.string() + "' is not a regular file"));
  }
  if (info.st_size == 0) return std::unexpected(Error("firmware file '" + path.string() + "' is empty"));
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace zarn::cli::upgrade
