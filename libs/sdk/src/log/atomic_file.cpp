#include "log/atomic_file.hpp"

#include "support/errno_text.hpp"
#include "zarn/core/uuid.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zarn::sdk::log {
namespace {

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + "." + core::random_uuid() + ".tmp");
}

bool write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::expected<void, AtomicWriteError> write_and_rename(const std::filesystem::path& target,
                                                       const std::filesystem::path& tmp, std::span<const char> bytes,
                                                       int create_flags) {
  using Step = AtomicWriteError::Step;
  const auto fail = [&](Step step, int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteError{step, tmp, errno_text(err)});
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | create_flags, 0666);
  if (fd < 0) return std::unexpected(AtomicWriteError{Step::Create, tmp, errno_text(errno)});
  if (!write_all(fd, bytes)) {
    const int err = errno;
    ::close(fd);
    return fail(Step::Write, err);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Step::Sync, err);
  }
  // A close that fails after fsync may still mean the data never reached the disk.
  if (::close(fd) != 0) return fail(Step::Sync, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(Step::Replace, errno);
  sync_dir(target.parent_path());
  return {};
}

}  // namespace

std::string AtomicWriteError::message(std::string_view label, const std::filesystem::path& target) const {
  switch (step) {
    case Step::Create: return fmt::format("failed to create temporary {} {}: {}", label, temp.string(), text);
    case Step::Write: return fmt::format("failed to write temporary {} {}: {}", label, temp.string(), text);
    case Step::Sync: return fmt::format("failed to sync temporary {} {}: {}", label, temp.string(), text);
    case Step::Replace:
      return fmt::format("failed to replace {} {} with {}: {}", label, target.string(), temp.string(), text);
  }
  return text;
}

std::expected<void, AtomicWriteError> replace_file_atomically(const std::filesystem::path& target,
                                                              std::span<const char> bytes) {
  return write_and_rename(target, temp_path_for(target), bytes, O_EXCL);
}

std::expected<void, AtomicWriteError> replace_file_through(const std::filesystem::path& target,
                                                           const std::filesystem::path& temp,
                                                           std::span<const char> bytes) {
  return write_and_rename(target, temp, bytes, O_TRUNC | O_NOFOLLOW);
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::span<const char> bytes) {
  auto written = replace_file_atomically(target, bytes);
  if (!written) return std::unexpected(std::move(written.error().text));
  return {};
}

}  // namespace zarn::sdk::log
