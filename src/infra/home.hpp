#pragma once
// The user's home directory and the tool's state directory inside it.

#include <filesystem>
#include <optional>

namespace zarn::cli::infra {

// HOME when set and not empty, else the current user's home directory from the password database (an empty
// entry there counts as none).
std::optional<std::filesystem::path> home_dir();

// home/.zarn; none without a home directory.
std::optional<std::filesystem::path> config_dir();

}  // namespace zarn::cli::infra
