/*
 * Finds the directory of the running executable and creates the uniquely named entries an update
 * works with there. An owner object with an empty path owns nothing; the moves and destructors
 * rest on that rule, so an entry is removed by one object at most. The hashing step turns the
 * lower layer's failure codes into messages for the user.
 */
#include "commands/update/files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "infra/sha256.hpp"

namespace zarn::cli::update {
namespace fs = std::filesystem;

std::expected<fs::path, Error> install_directory() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::caused_by("cannot locate current executable", Error(ec.message())));
  if (!self.has_parent_path()) return std::unexpected(Error("cannot locate executable directory"));
  return self.parent_path();
}

Error cannot_write_to(const fs::path& dir, Error cause) {
  return Error::caused_by("cannot write to " + dir.string() + " (try re-running the install script or check permissions)",
                          std::move(cause));
}

std::expected<TempFile, Error> TempFile::create(const fs::path& dir, std::string_view suffix) {
  std::string name = (dir / kUpdateEntryPrefix).string() + "XXXXXX" + std::string(suffix);
  // The suffix length tells mkstemps where the six X's end, for example 7 for ".tar.gz"; it
  // overwrites them in `name`, which then holds the real path.
  const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));  // mode 0600
  if (fd < 0) return std::unexpected(cannot_write_to(dir, Error(std::strerror(errno))));
  return TempFile(fs::path(name), fd);
}

// The source is left with descriptor -1 and an empty path, so its destructor neither closes nor
// unlinks what this object now owns.
TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) { o.path_.clear(); }

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<StagingDir, Error> StagingDir::create(const fs::path& dir) {
  std::string name = (dir / kUpdateEntryPrefix).string() + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(cannot_write_to(dir, Error(std::strerror(errno))));
  return StagingDir(fs::path(name));
}

StagingDir::StagingDir(StagingDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }

StagingDir::~StagingDir() {
  std::error_code ec;
  // A removal error lands in `ec` and is dropped, because a destructor must not throw.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::expected<std::string, Error> sha256_file(const fs::path& path) {
  auto hex = infra::sha256_file_hex(path);
  if (hex) return std::move(*hex);
  if (hex.error() == infra::FileHashFailure::Open) return std::unexpected(Error("cannot reopen " + path.string()));
  return std::unexpected(Error("failed to hash downloaded file"));
}

}  // namespace zarn::cli::update
