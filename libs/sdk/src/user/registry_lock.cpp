// The registry's writer lock: the exclusive creation of users/registry.lock, which every process of the host
// that uses the SDK speaks. A guard removes only the file it created, and a stale lock is removed only while it
// is still the file that was judged stale, so a lock another process took meanwhile stays.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <optional>
#include <thread>
#include <utility>

#include "support/errno_text.hpp"
#include "user/users_dir.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::sdk {
namespace {

constexpr int kAttempts = 200;
constexpr std::chrono::milliseconds kRetryDelay{10};

// Removes the path while it names the file open as `fd`. The open file pins its inode, so a file created at the
// path meanwhile cannot carry the same identity. ENOENT counts as removed.
int unlink_if_same(const std::filesystem::path& path, int fd) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) return errno;
  if (::lstat(path.c_str(), &named) != 0) return errno == ENOENT ? 0 : errno;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return 0;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

// How long ago the open file was last modified; nothing when that cannot be told (a time in the future).
std::optional<std::chrono::system_clock::duration> age_of(int fd) {
  using namespace std::chrono;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto modified =
      system_clock::time_point(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  const auto age = system_clock::now() - modified;
  if (age < system_clock::duration::zero()) return std::nullopt;
  return age;
}

}  // namespace

UserRegistryLock::UserRegistryLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

UserRegistryLock::UserRegistryLock(UserRegistryLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

UserRegistryLock::~UserRegistryLock() {
  if (fd_ < 0) return;
  (void)unlink_if_same(path_, fd_);
  ::close(fd_);
}

std::expected<UserRegistryLock, SdkError> lock_user_registry() {
  if (auto made = create_users_dir(); !made) return std::unexpected(std::move(made.error()));
  const auto path = users_dir() / "registry.lock";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return UserRegistryLock(path, fd);
    if (errno != EEXIST) {
      return std::unexpected(SdkError::internal(
          fmt::format("failed to acquire SDK user registry lock {}: {}", path.string(), errno_text(errno))));
    }
    // Judged through an open descriptor, so the file removed as stale is the very file judged.
    const int held = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (held >= 0) {
      const auto age = age_of(held);
      if (age && *age > kUserRegistryLockStaleAfter) {
        const int err = unlink_if_same(path, held);
        ::close(held);
        if (err != 0) {
          return std::unexpected(SdkError::internal(
              fmt::format("failed to remove stale SDK user registry lock {}: {}", path.string(), errno_text(err))));
        }
        continue;
      }
      ::close(held);
    }
    std::this_thread::sleep_for(kRetryDelay);
  }
  return std::unexpected(
      SdkError::internal(fmt::format("timed out acquiring SDK user registry lock {}", path.string())));
}

}  // namespace zarn::sdk
