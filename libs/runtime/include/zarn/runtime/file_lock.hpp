#pragma once
// An exclusive advisory lock (flock) on a lock file, held from a successful acquire until release() or
// destruction. The kernel drops it with a process that dies holding it, so a lock file left behind never blocks
// anyone. The descriptor is close-on-exec: a child process must not inherit the lock and keep it held.
//
//   auto lock = rt::FileLock::acquire(dir / ".lock");                        // waits for other holders
//   auto probe = rt::FileLock::acquire(path, {.wait = false, .create = false});
//   if (!probe && probe.error() == std::errc::resource_unavailable_try_again) ...another process holds it...

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>

namespace zarn::rt {

struct FileLockOptions {
  bool wait = true;     // false: fail at once (EWOULDBLOCK) while another holder has it
  bool create = true;   // false: a missing lock file is an error (ENOENT)
  ::mode_t mode = 0666;  // the permissions of a lock file it creates, less the umask
};

class FileLock {
 public:
  // Opens (or creates) `path` and takes the lock; a wait interrupted by a signal goes on waiting.
  [[nodiscard]] static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& path,
                                                                       FileLockOptions options = {});

  FileLock() = default;  // holds nothing
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const { return fd_ >= 0; }
  // Lets go at once; closing the only descriptor of the open file is what releases the lock.
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zarn::rt
