/*
 * Takes an exclusive advisory lock on a file through flock and ties it to one open descriptor:
 * acquire opens and locks, moving hands the descriptor on, and release closes it, which gives the
 * lock up.
 */
#include "zarn/runtime/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zarn::rt {

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path, FileLockOptions options) {
  // Read-only is enough for flock, and opens a lock file whose permissions another user left read-only.
  const int flags = O_RDONLY | O_CLOEXEC | (options.create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, options.mode);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const int how = LOCK_EX | (options.wait ? 0 : LOCK_NB);
  int r;
  while ((r = ::flock(fd, how)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    // Saved first, since close may overwrite errno; with LOCK_NB a lock held elsewhere arrives
    // here as EWOULDBLOCK.
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this check a self-move would drop the lock.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zarn::rt
