#pragma once
// The verified cache of catalog firmware: ~/.zarn/cli/firmware/<sha256>/firmware.zip as downloaded, checked
// against the catalog's SHA-256 on every use, and the image extracted from it beside it as firmware.bin.
//
//   auto bin = resolve_cached_firmware(chosen, is_machine(mode), false);   // the path to flash

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "error/error.hpp"
#include "report/upgrade.hpp"

namespace zarn::cli::upgrade {

// The image of the catalog entry, from the cache or downloaded into it, whose package matches the catalog's
// digest and version. `hide_progress` hides the download bar; `omit_version` leaves the version out of its text;
// `stop` (asked while the download runs) ends it with "download cancelled".
std::expected<std::filesystem::path, Error> resolve_cached_firmware(const report::FirmwareInfo& firmware,
                                                                    bool hide_progress, bool omit_version,
                                                                    const std::function<bool()>& stop = {});

// The file's SHA-256 equals `expected` (any letter case).
std::expected<void, Error> verify_cached_zip_sha256(const std::filesystem::path& path, std::string_view expected);

// Downloads the package (an absolute "http..." `download_url`, else `api_base` + `download_url`) into a
// temporary file in `package_dir`, checks it against the catalog's SHA-256 and only then renames it to
// `zip_path`. On a failure nothing is left behind.
std::expected<void, Error> download_firmware(std::string_view api_base, const report::FirmwareInfo& firmware,
                                             const std::filesystem::path& package_dir,
                                             const std::filesystem::path& zip_path, bool hide_progress,
                                             bool omit_version, const std::function<bool()>& stop = {});

}  // namespace zarn::cli::upgrade
