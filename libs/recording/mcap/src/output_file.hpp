#pragma once
// The file being written: whole-or-nothing appends, the running CRC of what is in it, space reserved
// ahead of its end, data syncs on a thread of its own, and the final sync (and, under a temporary
// name, the move to the target).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>

#include "zarn/recording/mcap/error.hpp"
#include "zarn/recording/mcap/types.hpp"

namespace zarn::recording::mcap {

class SyncThread;

// The errno of a failed call, as a code.
std::error_code last_os_error();
// Runs the hook (if any), then the sync itself; returns the cause of a failure.
std::error_code sync_fd(int fd, SyncKind kind, const FileHooks* hooks);
// Syncs a directory, so that a name created or moved in it survives a power cut.
std::error_code sync_directory(const std::filesystem::path& dir, const FileHooks* hooks);
// Frees blocks reserved past `end` (reserved with keep-size), where the file system allows it.
void release_past(int fd, std::uint64_t end, std::uint64_t length);
bool is_no_space(const std::error_code& cause);

class OutputFile {
 public:
  // Temporary name: creates "<target>.<random>.part" beside the target (mode 0666 less the umask).
  // In place: creates the target itself, exclusively, and syncs its directory.
  static std::expected<OutputFile, Error> create(const std::filesystem::path& target, const Options& options);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();  // closes the file and leaves it where it is

  // Writes the pieces one after the other, straight to the operating system. On failure the file is
  // cut back to where it was, so that it ends on a whole record; if even that fails it is damaged and
  // every later append fails. A full file system gives NoSpace.
  std::expected<void, Error> append(std::initializer_list<std::span<const std::uint8_t>> pieces);

  // Makes sure at least `bytes` past the end are allocated, asking for `ahead` (>= bytes) when it has
  // to ask. NoSpace when even `bytes` cannot be had; on a file system that cannot reserve this is a
  // no-op from the first refusal on.
  std::expected<void, Error> reserve(std::uint64_t bytes, std::uint64_t ahead);

  // After a chunk went out: the data is synced in the background once the sync interval has passed.
  void chunk_written();

  std::uint64_t position() const { return position_; }
  std::uint32_t crc() const;  // CRC-32 of every byte written so far

  // Waits for the sync thread, releases the reserve, syncs and closes the file, moves it over the
  // target (temporary name), then syncs the directory. A failed background sync fails this too.
  std::expected<void, Error> commit();
  // Closes and removes the file.
  void discard();

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& written_path() const { return written_; }  // where the bytes go

 private:
  OutputFile(int fd, std::filesystem::path target, std::filesystem::path written, const Options& options);
  std::unexpected<Error> failure(ErrorCode code, std::error_code cause) const;

  int fd_ = -1;
  std::filesystem::path target_;
  std::filesystem::path written_;
  bool in_place_ = false;
  std::shared_ptr<const FileHooks> hooks_;
  std::uint64_t position_ = 0;
  std::uint32_t crc_state_;
  bool damaged_ = false;

  bool can_reserve_ = true;
  std::uint64_t reserved_end_ = 0;  // allocated up to here (never less than position_ when it matters)
  std::uint64_t reserve_high_ = 0;  // the furthest ever asked for, released at commit

  std::chrono::nanoseconds sync_interval_{0};
  std::chrono::steady_clock::time_point last_sync_{};
  std::unique_ptr<SyncThread> sync_thread_;
};

}  // namespace zarn::recording::mcap
