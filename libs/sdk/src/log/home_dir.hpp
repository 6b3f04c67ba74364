#pragma once

#include <filesystem>

namespace zarn::sdk::log {

// HOME when it is set and not empty, else the account's home directory, else ".".
std::filesystem::path home_dir();

}  // namespace zarn::sdk::log
