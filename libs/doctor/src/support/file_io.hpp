#pragma once
// The file steps the archive and the log export share: random names, new private directories and files, chunked
// copies, syncing, and a close that reports its error.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "zarn/doctor/error.hpp"
#include "zarn/runtime/fd.hpp"

namespace zarn::doctor::detail {

inline constexpr std::size_t kCopyChunk = 64 * 1024;

// The read that copy_fd uses: ::read, unless a test injects a failure (root passes every permission check).
extern ssize_t (*copy_read)(int fd, void* buf, std::size_t n);
// The renames of the export's swap: ::rename, unless a test makes one fail.
extern int (*swap_rename)(const char* from, const char* to);

// Closes `fd` now; the error of close (which may report a lost write).
std::expected<void, IoError> close_fd(rt::Fd& fd, std::string_view context);

// n random characters from [A-Za-z0-9].
std::string random_suffix(std::size_t n = 6);

// A new directory "{prefix}{6 random characters}" in parent (0700).
std::expected<std::filesystem::path, IoError> create_unique_dir(const std::filesystem::path& parent,
                                                                std::string_view prefix);
// A new file "{prefix}{6 random characters}" in dir (0600), open for writing.
struct NewFile {
  rt::Fd fd;
  std::filesystem::path path;
};
std::expected<NewFile, IoError> create_unique_file(const std::filesystem::path& dir, std::string_view prefix);

// The destination written anew: fill writes a new file "{prefix}{6 random characters}" (0600) beside it, which is
// then closed and renamed onto the destination. On any failure that file is removed and the destination is as it was.
std::expected<void, IoError> write_replacing(
    const std::filesystem::path& destination, std::string_view prefix,
    const std::function<std::expected<void, IoError>(int fd, const std::filesystem::path& tmp)>& fill);

std::expected<rt::Fd, IoError> open_read(const std::filesystem::path& path);
std::expected<void, IoError> write_all(int fd, std::span<const char> bytes, const std::filesystem::path& path);
// The rest of the file, handed to each in chunks of at most kCopyChunk; the first error of a read or of each ends it,
// and so does `stop` (asked before every chunk). `count` is told each chunk's size once it is read.
std::expected<void, IoError> read_chunks(
    int fd, const std::filesystem::path& path,
    const std::function<std::expected<void, IoError>(std::span<const char>)>& each, const StopCheck& stop = {},
    const ByteCount& count = {});
// The whole rest of in, copied to out in chunks of kCopyChunk.
std::expected<void, IoError> copy_fd(int in, const std::filesystem::path& in_path, int out,
                                     const std::filesystem::path& out_path, const StopCheck& stop = {},
                                     const ByteCount& count = {});
// fsync of the file, then of the directory that holds an entry just renamed into it (best effort).
std::expected<void, IoError> sync_file(int fd, const std::filesystem::path& path);
void sync_dir(const std::filesystem::path& dir);

// The parent of path, "." when it has none.
std::filesystem::path parent_or_dot(const std::filesystem::path& path);

// A std::filesystem failure as an IoError.
IoError fs_error(const std::error_code& ec, std::string_view context);

}  // namespace zarn::doctor::detail
