/*
 * Appends one event to the log file, from directory creation to closing the descriptor. The
 * helpers return the first failure as an error with the path and the system's reason, and
 * `append_operation_log` turns it into a console warning, so callers get no result to check.
 */
#include "oplog/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <system_error>

#include <fmt/format.h>

#include "console/lines.hpp"
#include "error/error.hpp"

namespace zarn::cli::oplog {
namespace {

Error os_error(std::string what, const std::filesystem::path& path, int err) {
  return Error::caused_by(std::move(what) + " " + path.string(), Error(std::strerror(err)));
}

std::expected<void, Error> write_all(int fd, std::string_view text, const std::filesystem::path& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error("failed to write", path, errno));
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, Error> append_line(const std::filesystem::path& path, const std::string& line) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error("failed to create directory", parent, ec.value()));
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error("failed to open", path, errno));
  auto written = write_all(fd, line, path);
  // An earlier write error takes precedence over a close error. An interrupted close is not
  // repeated, since Linux has already released the descriptor and its number may be in use again.
  if (::close(fd) != 0 && written && errno != EINTR) return std::unexpected(os_error("failed to close", path, errno));
  return written;
}

}  // namespace

void append_operation_log(const std::optional<std::filesystem::path>& path, const Event& event) {
  constexpr std::string_view kWarning = "failed to write operation log: ";
  if (!path) {
    console::print_warning(fmt::format("{}could not determine log directory", kWarning));
    return;
  }
  // The line feed is joined to the record beforehand so that both go into the same write call.
  if (auto r = append_line(*path, to_json_line(event) + "\n"); !r) {
    console::print_warning(fmt::format("{}{}", kWarning, r.error().alternate()));
  }
}

}  // namespace zarn::cli::oplog
