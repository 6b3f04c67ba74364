#include "log/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zarn::sdk::log {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return target.parent_path() / ("." + target.filename().string() + "." + text + ".tmp");
}

std::expected<void, std::string> write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::span<const char> bytes) {
  const auto tmp = temp_path_for(target);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = std::unexpected(errno_text(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(errno_text(errno));
  if (written && ::rename(tmp.c_str(), target.c_str()) != 0) written = std::unexpected(errno_text(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  sync_dir(target.parent_path());
  return {};
}

}  // namespace zarn::sdk::log
