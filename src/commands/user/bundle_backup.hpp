#pragma once
// The copy of a profile's artefacts made before an import replaces them with another user's.

#include <expected>
#include <filesystem>
#include <optional>

#include "commands/user/errors.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::cli::user {

// Whether the tree holds at least one entry that is not a directory (links are not followed).
bool dir_has_files(const std::filesystem::path& dir);
// Directories are created (0700), links copied as links and files byte for byte; stops at the first I/O error.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// The Default user's "tactile" and "params", or a named user's directory, copied into the first free
// "<backup root>/<name>_<ns>[_<k>]" (the display name made safe for a file name); none when there is nothing.
std::expected<std::optional<std::filesystem::path>, UserError> backup_user_artifacts(const sdk::UserInfo& user);

}  // namespace zarn::cli::user
