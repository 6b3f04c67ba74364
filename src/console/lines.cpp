#include "console/lines.hpp"

#include <unistd.h>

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

// 0, or the errno of a failed write. The stream's lock is held from the write to the flush, so that no other
// thread's text lands inside this one.
int write(std::FILE* f, std::string_view text) {
  ::flockfile(f);
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool flushed = std::fflush(f) == 0;
  const int err = written && flushed ? 0 : errno != 0 ? errno : EIO;
  if (err != 0) std::clearerr(f);
  ::funlockfile(f);
  return err;
}

Error stdout_write_error(int err) {
  return Error("failed to write to standard output: " + std::string(std::strerror(err)));
}

}  // namespace

std::string escape_control_chars(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // U+0080-009F is C2 80-9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
      c = static_cast<unsigned char>(text[++i]);
    } else if ((c >= 0x20 && c != 0x7F) || c == '\n' || c == '\t') {
      out.push_back(text[i]);
      continue;
    }
    out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
  }
  return out;
}

std::string error_line(const Error& error, bool color) {
  return prefixed(kRedBold, "error:", escape_control_chars(error.alternate()), color);
}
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

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, Error> write_report(std::string_view text) {
  const int err = write(stdout, text);
  if (err == 0 || err == EPIPE) return {};
  return std::unexpected(stdout_write_error(err));
}

std::expected<void, Error> write_report_strict(std::string_view text) {
  if (const int err = write(stdout, text); err != 0) return std::unexpected(stdout_write_error(err));
  return {};
}

}  // namespace zarn::cli::console
