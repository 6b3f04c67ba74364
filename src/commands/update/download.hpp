#pragma once
// The download of a release archive into the install directory, checked against the digest the release gives.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/update/files.hpp"
#include "commands/update/release.hpp"
#include "error/error.hpp"
#include "infra/download.hpp"

namespace zarn::cli::update {

enum class ArchiveKind : std::uint8_t { TarGz, Zip };

// By the asset's file name: ".tar.gz", else ".zip", else "unsupported release archive: <name>".
std::expected<ArchiveKind, Error> release_archive_kind(std::string_view name);
std::string_view archive_suffix(ArchiveKind kind);

// The hex part of a release asset's "sha256:<hex>" digest: "release asset has no SHA-256 digest",
// "unsupported digest format: <d>".
std::expected<std::string_view, Error> sha256_hex_of(const std::optional<std::string>& digest);

// Nothing is installed without a digest: "release asset has no SHA-256 digest", "unsupported digest format: <d>",
// and "sha256 mismatch: ..." when `computed` (lower-case hex) differs from it, letter case aside.
std::expected<void, Error> check_asset_digest(const std::optional<std::string>& digest, std::string_view computed);

// The asset's body in a temporary file of `dir`, copied within the asset's size and hashed from the file on disk.
// `stop` (asked while the body comes) ends the copy with "download cancelled", and the file goes with it.
std::expected<TempFile, Error> download_release_asset(const ReleaseAsset& asset, ArchiveKind kind,
                                                      const std::filesystem::path& dir,
                                                      const download::ProgressHook& progress,
                                                      const std::function<bool()>& stop = {});

}  // namespace zarn::cli::update
