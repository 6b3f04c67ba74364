#include "console/lines.hpp"

#include <cstdio>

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

void write(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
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

}  // namespace zarn::cli::console
