#pragma once
// Reading a staged bundle beyond its manifest: the tactile model files it carries per glove, and the copy of it
// whose owner is the local user that receives it.

#include <expected>
#include <filesystem>
#include <string_view>

#include "commands/user/bundle_components.hpp"
#include "commands/user/errors.hpp"

namespace zarn::cli::user {

// Every entry "devices/<serial>/tactile/<model file>" with a non-empty serial.
std::expected<ModelFilesByDevice, UserError> bundle_model_files_by_device(const std::filesystem::path& bundle);

// Copies the bundle into `destination` (an existing file, truncated) with its manifest's owner set to the user
// ("" is the Default user, whose bundles say so with isDefault). Every other entry is copied byte for byte;
// nothing is extracted. InvalidBundle for an entry over 64 MiB, more than 2 GiB in all or too many entries, a bad
// manifest or one without owner; Failed for a write failure.
std::expected<void, UserError> rewrite_bundle_owner(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination,
                                                    std::string_view user_id, std::string_view display_name);

}  // namespace zarn::cli::user
