#pragma once
// The last steps of a self-update: the staged pair must report the expected version, then each installed file is
// replaced by one rename; and the recovery that a later update runs after a killed one.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace zarn::cli::update {

// The probe's bounds.
inline constexpr std::chrono::seconds kProbeTimeout{10};
inline constexpr std::size_t kProbeOutputBytes = 65'536;
// Entries of a killed update older than this are removed.
inline constexpr std::chrono::hours kStaleEntryAge{1};

// The version a `--version` output reports: the first token that reads as a version (one leading "v" removed);
// none when none does; "downloaded binary reports ambiguous versions" when a later one differs.
std::expected<std::optional<std::string>, Error> reported_version(std::string_view output);

// Runs `program --version` (stdin from /dev/null, without the release tokens in its environment, killed past the
// probe's time-out) and checks that it reports `expected`.
std::expected<void, Error> probe_version(const std::filesystem::path& program, std::string_view expected);

// Probes both staged files, then replaces the installed `zarn-command` and then `zarn` of `dir`, each by one
// rename: a kill leaves each file old or new, never partial.
std::expected<void, Error> verify_and_replace_binary(const std::filesystem::path& staging,
                                                     const std::filesystem::path& dir, std::string_view expected);

// Before an update: finishes an update killed between its two renames, and removes entries of killed updates
// older than `kStaleEntryAge`. Failures are ignored (they leave what was there).
void recover_interrupted_update(const std::filesystem::path& dir);

}  // namespace zarn::cli::update
