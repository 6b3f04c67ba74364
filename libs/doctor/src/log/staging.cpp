/*
 * Copies one log into the staging directory under its own name, or under a numbered variant when
 * that name is taken, so the returned path can differ from file_name. The name is checked and the
 * source opened before a target is claimed, so a failure there leaves no empty copy behind.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "support/file_io.hpp"
#include "zarn/doctor/log/export.hpp"

namespace zarn::doctor {
namespace fs = std::filesystem;

std::expected<fs::path, IoError> stage_log_file(const LogFile& file, const fs::path& staging_dir,
                                               const StopCheck& stop, const ByteCount& count) {
  const std::string& name = file.file_name;
  // The name is joined to staging_dir, so a slash in it would put the copy in another directory.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return std::unexpected(IoError{IoErrorKind::InvalidInput, "log filename must be a single normal path component"});
  auto in = detail::open_read(file.path);
  if (!in) return std::unexpected(in.error());

  // A second app.log becomes app_1.log, a third app_2.log; a name without a dot is all stem, and
  // .profile gives _1.profile.
  const std::size_t dot = name.rfind('.');
  const std::string stem = name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  // Names are claimed by exclusive creation: two logs of one name never share a staged copy.
  fs::path staged = staging_dir / name;
  int fd = -1;
  for (unsigned n = 1;; ++n) {
    fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno != EEXIST)
      return std::unexpected(IoError::from_errno(errno, fmt::format("failed to create {}", staged.string())));
    staged = staging_dir / fmt::format("{}_{}{}", stem, n, extension);
  }
  rt::Fd out(fd);
  auto copied = detail::copy_fd(in->get(), file.path, out.get(), staged, stop, count);
  if (copied) copied = detail::close_fd(out, fmt::format("failed to close {}", staged.string()));
  // O_EXCL means this call created the file, so the unlink cannot remove another log's copy.
  if (!copied) {
    ::unlink(staged.c_str());
    return std::unexpected(copied.error());
  }
  return staged;
}

}  // namespace zarn::doctor
