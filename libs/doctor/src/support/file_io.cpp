/*
 * Wraps POSIX file calls and turns their errno into IoError values. Copying is layered:
 * read_chunks fills one buffer at a time and copy_fd hands each chunk to write_all. Replacing a
 * file runs in a fixed order of create, fill, close and rename, so the destination changes only
 * once the new content is complete.
 */
#include "support/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace zarn::doctor::detail {
namespace fs = std::filesystem;

// A substitute has to keep the contract of read, 0 at the end and -1 with errno set, and it also
// affects direct callers of read_chunks.
ssize_t (*copy_read)(int fd, void* buf, std::size_t n) = ::read;
// write_replacing does not go through this pointer; it calls ::rename itself.
int (*swap_rename)(const char* from, const char* to) = ::rename;

std::expected<void, IoError> close_fd(rt::Fd& fd, std::string_view context) {
  if (fd.close() != 0) return std::unexpected(IoError::from_errno(errno, context));
  return {};
}

std::string random_suffix(std::size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    // A short result advances got and -1 leaves it unchanged, so the loop asks again for just the
    // bytes still needed.
    const ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
  }
  std::string out;
  // Byte 0 gives A, 61 gives 9, and 62 wraps round to A again.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

std::expected<fs::path, IoError> create_unique_dir(const fs::path& parent, std::string_view prefix) {
  for (;;) {
    fs::path dir = parent / fmt::format("{}{}", prefix, random_suffix());
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    // A taken name only costs another draw; other errors, such as a missing parent, would recur
    // with a new name and end the loop.
    if (errno != EEXIST)
      return std::unexpected(IoError::from_errno(errno, fmt::format("failed to create directory {}", dir.string())));
  }
}

std::expected<NewFile, IoError> create_unique_file(const fs::path& dir, std::string_view prefix) {
  for (;;) {
    fs::path path = dir / fmt::format("{}{}", prefix, random_suffix());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return NewFile{rt::Fd(fd), std::move(path)};
    if (errno != EEXIST)
      return std::unexpected(IoError::from_errno(errno, fmt::format("failed to create file {}", path.string())));
  }
}

std::expected<void, IoError> write_replacing(
    const fs::path& destination, std::string_view prefix,
    const std::function<std::expected<void, IoError>(int fd, const fs::path& tmp)>& fill) {
  // The new file sits in the destination's own directory because rename cannot cross file systems.
  // Its 0600 mode moves with it, whatever mode the old destination had, unless fill changes it.
  auto tmp = create_unique_file(parent_or_dot(destination), prefix);
  if (!tmp) return std::unexpected(tmp.error());
  auto done = fill(tmp->fd.get(), tmp->path);
  // Closing comes before the rename so that a write error reported only by close still leaves the
  // old destination in place.
  if (done) done = close_fd(tmp->fd, fmt::format("failed to close {}", tmp->path.string()));
  if (done && ::rename(tmp->path.c_str(), destination.c_str()) != 0)
    done = std::unexpected(
        IoError::from_errno(errno, fmt::format("failed to move {} to {}", tmp->path.string(), destination.string())));
  if (!done) ::unlink(tmp->path.c_str());
  return done;
}

std::expected<rt::Fd, IoError> open_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, fmt::format("failed to open {}", path.string())));
  return rt::Fd(fd);
}

std::expected<void, IoError> write_all(int fd, std::span<const char> bytes, const fs::path& path) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered: if 40000 of 65536 go out, the next round offers the
    // remaining 25536. An empty span makes no call at all.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, fmt::format("failed to write {}", path.string())));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> read_chunks(
    int fd, const fs::path& path, const std::function<std::expected<void, IoError>(std::span<const char>)>& each,
    const StopCheck& stop, const ByteCount& count) {
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    // Asked before the read that finds the end too, so a stop after the last chunk still yields
    // interrupted.
    if (stop && stop()) return std::unexpected(IoError::interrupted());
    const ssize_t n = copy_read(fd, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, fmt::format("failed to read {}", path.string())));
    }
    // Counted before each runs, so a chunk whose write then fails is already included. A
    // 150000-byte regular file typically reports 65536, 65536 and 18928.
    if (count) count(static_cast<std::uint64_t>(n));
    if (auto r = each(std::span<const char>(buf.data(), static_cast<std::size_t>(n))); !r) return r;
  }
}

std::expected<void, IoError> copy_fd(int in, const fs::path& in_path, int out, const fs::path& out_path,
                                     const StopCheck& stop, const ByteCount& count) {
  // Both descriptors are used from their current offsets and stay open; closing them is left to
  // the caller.
  return read_chunks(in, in_path, [&](std::span<const char> chunk) { return write_all(out, chunk, out_path); }, stop,
                     count);
}

std::expected<void, IoError> sync_file(int fd, const fs::path& path) {
  if (::fsync(fd) != 0)
    return std::unexpected(IoError::from_errno(errno, fmt::format("failed to sync {}", path.string())));
  return {};
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare name such as report.zip has an empty parent, which open would reject as a path.
  return parent.empty() ? fs::path(".") : parent;
}

IoError fs_error(const std::error_code& ec, std::string_view context) {
  // In these two categories the value is an errno on POSIX; in others the number has its own
  // meaning, so just the message is kept.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return IoError::from_errno(ec.value(), context);
  return IoError{IoErrorKind::Other, fmt::format("{}: {}", context, ec.message())};
}

}  // namespace zarn::doctor::detail
