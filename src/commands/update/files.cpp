#include "commands/update/files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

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
  std::string name = (dir / (std::string(kUpdateEntryPrefix) + "XXXXXX")).string() + std::string(suffix);
  const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));  // mode 0600
  if (fd < 0) return std::unexpected(cannot_write_to(dir, Error(std::strerror(errno))));
  return TempFile(fs::path(name), fd);
}

TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) { o.path_.clear(); }

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<StagingDir, Error> StagingDir::create(const fs::path& dir) {
  std::string name = (dir / (std::string(kUpdateEntryPrefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(cannot_write_to(dir, Error(std::strerror(errno))));
  return StagingDir(fs::path(name));
}

StagingDir::StagingDir(StagingDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }

StagingDir::~StagingDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::expected<std::string, Error> sha256_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error("cannot reopen " + path.string()));
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::array<char, 65'536> buf{};
  for (ssize_t n = 0; ok;) {
    n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) {
    return std::unexpected(Error("failed to hash downloaded file"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace zarn::cli::update
