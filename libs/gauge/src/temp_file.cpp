/*
 * Creates the file under a unique name and writes the whole text into it; the returned holder
 * unlinks the path when destroyed.
 */
#include "temp_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zarn::gauge {

std::expected<TempUrdfFile, TempFileError> TempUrdfFile::write(std::string_view text) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(TempFileError{TempFileError::Step::Create, ec.message()});
  std::string name = (dir / ".tmpXXXXXX.urdf").string();
  // The 5 is the length of ".urdf", the suffix mkstemps leaves alone after the six X's.
  const int fd = ::mkstemps(name.data(), 5);
  if (fd < 0) return std::unexpected(TempFileError{TempFileError::Step::Create, std::strerror(errno)});
  // Held from here on, so each failing return below also removes the file.
  TempUrdfFile file{std::filesystem::path(name)};
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before close, which may change errno.
      const std::string reason = std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      return std::unexpected(TempFileError{TempFileError::Step::Write, reason});
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(TempFileError{TempFileError::Step::Write, std::strerror(errno)});
  return file;
}

TempUrdfFile::~TempUrdfFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace zarn::gauge
