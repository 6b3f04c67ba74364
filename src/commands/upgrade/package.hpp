#pragma once
// Firmware files on disk: the official zip package (one image, a manifest.json whose digest the image must
// match) and the bare image an operator may name with `--file`.
//
//   auto size = read_local_firmware_file(path);   // before anything else
//   auto source = open_firmware_file(path);       // keep `source` alive while the device reads bin_path
//   (or read_firmware_file, then extract_firmware_file once the user agreed)

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/upgrade/flash.hpp"
#include "error/error.hpp"

namespace zarn::cli::upgrade {

inline constexpr std::uint64_t kMaxPackageImageBytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;

// The package's image and manifest, once the image matches the manifest's SHA-256.
std::expected<FirmwarePackage, Error> read_firmware_package(const std::filesystem::path& path);

// A firmware file checked and read: a zip package (its image in memory, matched to its manifest) or a bare image
// ("NRAZ" first), left where it lies.
struct FirmwareFile {
  std::string path;
  std::optional<FirmwarePackage> package;
};
std::expected<FirmwareFile, Error> read_firmware_file(const std::filesystem::path& path);
// The file as a flash sends it: a package's image written to a temporary "zarn-fw-XXXXXX.bin" (mode 0600), a bare
// image as it is. Done only once the user has agreed, so a prompt left with Ctrl+C leaves no file behind.
std::expected<FirmwareSource, Error> extract_firmware_file(FirmwareFile file);

// Both at once: a zip package's image in a temporary "zarn-fw-XXXXXX.bin" (mode 0600) in the system temporary directory, or a
// bare image ("NRAZ" first) used where it lies.
std::expected<FirmwareSource, Error> open_firmware_file(const std::filesystem::path& path);

// A new file named by the mkstemps `pattern` (mode 0600) holding `bytes`, flushed to disk; removed again on a
// failure, and when the returned owner goes away. The error is the system's.
std::expected<TempImage, Error> write_new_file(std::string pattern, int suffix_length, std::string_view bytes);

// The size of a regular, non-empty file (links followed).
std::expected<std::uint64_t, Error> read_local_firmware_file(const std::filesystem::path& path);

}  // namespace zarn::cli::upgrade
