#pragma once
// Where the SDK keeps per-user data, and the checks that keep user ids and serial numbers from leaving that tree.
// The SDK root is ".zarn/sdk" in the home directory; the default user (id "") keeps its data in the root itself,
// every other user in "users/<id>" below it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

// home / ".zarn" / "sdk" (HOME when set and not empty, else the account's home, else ".").
std::filesystem::path sdk_root_dir();

// The user's base directory: the SDK root for the default user, root / "users" / id otherwise. Unchecked.
std::filesystem::path user_data_dir(std::string_view user_id);

// Internal "invalid SDK user id for storage: {id}" unless the id is "" or a plain name (letters, digits, '-', '.',
// '_'; at most 80 bytes; not "." or ".."; none of the registry's own file names).
std::expected<void, SdkError> validate_user_id(std::string_view user_id);

// Internal "invalid device serial number '{serial}'; expected a non-empty safe device serial name" unless the
// serial is a plain name (letters, digits, '-', '.', '_'; 1 to 64 bytes; not "." or "..").
std::expected<void, SdkError> validate_device_serial(std::string_view serial);

// <user data dir> / "params" / "<serial>.toml", after both checks.
std::expected<std::filesystem::path, SdkError> param_file_path(std::string_view user_id, std::string_view serial);

// Creates the file's directory and its parents; Internal "failed to create directory {dir}: {error}".
std::expected<void, SdkError> ensure_parent_dir(const std::filesystem::path& file);

// The current SDK user's id. Until the user registry is part of the SDK, the current user is the default user ("").
std::expected<std::string, SdkError> current_user_id();

}  // namespace zarn::sdk
