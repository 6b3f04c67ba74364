/*
 * Wraps POSIX descriptors so that a failed step comes back as a FileFailure naming that step.
 * RegularFile::open yields an owned, type-checked source descriptor; read_all and copy_to then
 * consume it from its current offset, so one object serves one pass. Destinations go through
 * create, write_all and finish, in that order, and finish does the closing on success.
 */
#include "commands/logs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "format/format.hpp"

namespace zarn::cli::logs {

namespace {

std::unexpected<FileFailure> failure(FileStep step, int err) {
  return std::unexpected(FileFailure{step, err == 0 ? std::string() : std::string(std::strerror(err))});
}

// A signal that arrives before any data makes read return -1 with EINTR; that is retried, so
// callers see data, 0 at end of file, or another error in errno.
ssize_t read_some(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// write may take fewer bytes than asked: with size 10 and a first result of 4, the next call sends
// the remaining 6 from buf + 4.
bool write_all(int fd, const char* buf, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = ::write(fd, buf + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

std::expected<int, FileFailure> create(const std::filesystem::path& path, bool replace) {
  // O_EXCL makes an existing name fail; O_TRUNC empties it at once, before any byte is copied.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (replace ? O_TRUNC : O_EXCL), 0644);
  if (fd < 0) return failure(FileStep::Create, errno);
  return fd;
}

std::expected<void, FileFailure> finish(int fd) {
  // close can report a delayed write error, so success is claimed only after it.
  if (::close(fd) != 0) return failure(FileStep::Write, errno);
  return {};
}

}  // namespace

std::expected<RegularFile, FileFailure> RegularFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? failure(FileStep::NotRegular, 0) : failure(FileStep::Open, errno);
  // Owned from here, so the early returns below close the descriptor through the destructor.
  RegularFile file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return failure(FileStep::Inspect, errno);
  if (!S_ISREG(st.st_mode)) return failure(FileStep::NotRegular, 0);
  return file;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, FileFailure> RegularFile::read_all() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read_some(fd_, buf, sizeof buf);
    if (n < 0) return failure(FileStep::Read, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, FileFailure> RegularFile::copy_to(const std::filesystem::path& to, bool replace,
                                                      const std::function<bool()>& stop) {
  auto out = create(to, replace);
  if (!out) return std::unexpected(std::move(out).error());
  char buf[64 * 1024];
  for (;;) {
    // Asked before each slice, the first included, so at most 64 KiB pass between two questions;
    // an empty function is not called.
    if (stop && stop()) {
      ::close(*out);
      std::error_code ec;
      std::filesystem::remove(to, ec);
      return std::unexpected(FileFailure{FileStep::Interrupted, "interrupted"});
    }
    const ssize_t n = read_some(fd_, buf, sizeof buf);
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(*out);
      return failure(FileStep::Read, err);
    }
    if (n == 0) break;
    if (!write_all(*out, buf, static_cast<std::size_t>(n))) {
      const int err = errno;
      ::close(*out);
      return failure(FileStep::Write, err);
    }
  }
  return finish(*out);
}

std::expected<void, FileFailure> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  auto out = create(path, true);
  if (!out) return std::unexpected(std::move(out).error());
  if (!write_all(*out, bytes.data(), bytes.size())) {
    const int err = errno;
    ::close(*out);
    return failure(FileStep::Write, err);
  }
  return finish(*out);
}

std::expected<void, FileFailure> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   const std::function<bool()>& stop) {
  auto file = RegularFile::open(from);
  if (!file) return std::unexpected(std::move(file).error());
  return file->copy_to(to, false, stop);
}

}  // namespace zarn::cli::logs
