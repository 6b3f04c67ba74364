#pragma once
// Extraction of a release archive: it holds exactly the program's pair, and every entry is checked before
// anything is written.

#include <expected>
#include <filesystem>

#include "commands/update/download.hpp"
#include "commands/update/files.hpp"
#include "error/error.hpp"

namespace zarn::cli::update {

// The largest member accepted: 256 MiB, exactly that size included.
inline constexpr std::uint64_t kMaxReleaseBinaryBytes = 268'435'456;

// The pair (`zarn` and `zarn-command` of a tar.gz, `zarn.exe` and `zarn-command.exe` of a zip) staged under the
// installed names in a new staging directory of `dir`, synced and mode 0755.
std::expected<StagingDir, Error> install_release_archive(const std::filesystem::path& archive, ArchiveKind kind,
                                                         const std::filesystem::path& dir);

}  // namespace zarn::cli::update
