#pragma once
// The user's home directory: the one rule every part of zarn uses to find it.

#include <filesystem>
#include <optional>

namespace zarn::sdk {

// HOME when it is set and not empty, else the account's home directory from the password database (an empty
// entry there counts as none); none when neither is known.
std::optional<std::filesystem::path> home_dir();

}  // namespace zarn::sdk
