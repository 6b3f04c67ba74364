#include "console/lines.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/style.hpp"

namespace zarn::cli::console {
namespace {

std::string prefixed(const Style& style, std::string_view prefix, std::string_view message, bool color) {
  Style s = style;
  s.force = color ? Force::Always : Force::Never;
  std::string out = paint(s, prefix);
  out += ' ';
  out += message;
  out += '\n';
  return out;
}

// 0, or the errno of a failed write.
int write(std::FILE* f, std::string_view text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fflush(f) == 0 && written) return 0;
  const int err = errno != 0 ? errno : EIO;
  std::clearerr(f);
  return err;
}

}  // namespace

std::string error_line(const Error& error, bool color) { return prefixed(kRedBold, "error:", error.alternate(), color); }
std::string warning_line(std::string_view message, bool color) {
  return prefixed(kYellowBold, "warning:", message, color);
}
std::string hint_line(std::string_view message, bool color) { return prefixed(kDimStyle, "hint:", message, color); }

// The prefixes are written to stderr, so stderr's colour switch decides their style.
void print_error(const Error& error) { write_stderr(error_line(error, colors_enabled(Stream::Stderr))); }
void print_warning(std::string_view message) { write_stderr(warning_line(message, colors_enabled(Stream::Stderr))); }
void print_hint(std::string_view message) { write_stderr(hint_line(message, colors_enabled(Stream::Stderr))); }

void write_stderr(std::string_view text) { write(stderr, text); }
void write_stdout(std::string_view text) { write(stdout, text); }

std::expected<void, Error> write_report(std::string_view text) {
  const int err = write(stdout, text);
  if (err == 0 || err == EPIPE) return {};
  return std::unexpected(Error("failed to write to standard output: " + std::string(std::strerror(err))));
}

}  // namespace zarn::cli::console
