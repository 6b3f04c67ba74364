#pragma once
// The SDK's one atomic write, for callers above the SDK: a reader sees the old file or the whole new one.

#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace zarn::sdk::log {

// Writes the bytes beside the target as ".<name>.<uuid>.tmp", flushes it to disk, renames it over the target and
// flushes the directory; on failure the temporary file is removed and the system's error text returned.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::span<const char> bytes);

}  // namespace zarn::sdk::log
