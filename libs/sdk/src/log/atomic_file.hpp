#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zarn::sdk::log {

// Which step of an atomic replacement failed, the temporary file it used, and the system's error text.
struct AtomicWriteError {
  enum class Step : std::uint8_t { Create, Write, Sync, Replace };
  Step step = Step::Create;
  std::filesystem::path temp;
  std::string text;

  // "failed to create temporary {label} {temp}: {text}", "failed to write temporary ...",
  // "failed to sync temporary ...", "failed to replace {label} {target} with {temp}: {text}".
  std::string message(std::string_view label, const std::filesystem::path& target) const;
};

// Writes the bytes beside the target as ".<name>.<uuid>.tmp", flushes it to disk, renames it over the target and
// flushes the directory, so a reader sees the old file or the whole new one, never a part.
// On failure the temporary file is removed.
std::expected<void, AtomicWriteError> replace_file_atomically(const std::filesystem::path& target,
                                                              std::span<const char> bytes);

// The same through a temporary file the caller names, created or truncated and never opened through a link.
std::expected<void, AtomicWriteError> replace_file_through(const std::filesystem::path& target,
                                                           const std::filesystem::path& temp,
                                                           std::span<const char> bytes);

// replace_file_atomically, with only the system's error text on failure.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::span<const char> bytes);

}  // namespace zarn::sdk::log
