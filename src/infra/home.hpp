#pragma once
// The user's home directory and the tool's state directory inside it.

#include <filesystem>
#include <optional>

namespace zarn::cli::infra {

// The user's home directory, by the SDK's one rule (sdk::home_dir).
std::optional<std::filesystem::path> home_dir();

// home/.zarn; none without a home directory.
std::optional<std::filesystem::path> config_dir();

}  // namespace zarn::cli::infra
