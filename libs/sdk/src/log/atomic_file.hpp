#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarn/sdk/log/atomic_write.hpp"

namespace zarn::sdk::log {

// Which step of an atomic replacement failed, the temporary file it used, and the system's error text.
struct AtomicWriteError {
  enum class Step : std::uint8_t { Create, Write, Sync, Replace, SyncDirectory };
  Step step = Step::Create;
  std::filesystem::path temp;
  std::string text;
  int error = 0;  // the errno behind the text, for callers that report an error code

  // "failed to create temporary {label} {temp}: {text}", "failed to write temporary ...",
  // "failed to sync temporary ...", "failed to replace {label} {target} with {temp}: {text}",
  // "failed to sync the directory of {label} {target}: {text}".
  std::string message(std::string_view label, const std::filesystem::path& target) const;
};

struct AtomicWriteOptions {
  // The temporary file's mode when it is created (the umask still applies).
  mode_t mode = 0666;
  // Off: the directory is synced as well as it can be and its failure ignored. On: a directory that cannot be
  // opened fails the write before anything is replaced, and a failed sync after the rename is reported (the new
  // file is then already in place).
  bool report_directory_sync = false;
};

// Writes the bytes beside the target as ".<name>.<uuid>.tmp", flushes it to disk, renames it over the target and
// flushes the directory, so a reader sees the old file or the whole new one, never a part.
// On failure the temporary file is removed.
std::expected<void, AtomicWriteError> replace_file_atomically(const std::filesystem::path& target,
                                                              std::span<const char> bytes,
                                                              const AtomicWriteOptions& options = {});

// The same through a temporary file the caller names, created or truncated and never opened through a link.
std::expected<void, AtomicWriteError> replace_file_through(const std::filesystem::path& target,
                                                           const std::filesystem::path& temp,
                                                           std::span<const char> bytes);

// replace_file_atomically, with only the system's error text on failure: write_file_atomically of
// zarn/sdk/log/atomic_write.hpp.

// Opens the directory ("" is the working directory) and flushes its entries to disk; the system's error text.
std::expected<void, std::string> sync_directory(const std::filesystem::path& dir);

// Makes one step of the atomic writes to one target fail with the given errno while it lives, after the steps
// before it have run: how tests show what each failure leaves behind. One at a time.
class ScopedAtomicWriteFault {
 public:
  ScopedAtomicWriteFault(std::filesystem::path target, AtomicWriteError::Step step, int error);
  ~ScopedAtomicWriteFault();
  ScopedAtomicWriteFault(const ScopedAtomicWriteFault&) = delete;
  ScopedAtomicWriteFault& operator=(const ScopedAtomicWriteFault&) = delete;
};

}  // namespace zarn::sdk::log
