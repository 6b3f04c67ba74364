/*
 * Asks the system about terminals through isatty and TIOCGWINSZ, and writes text straight to a
 * descriptor. The Stream forms map to stdout or stderr and pass on to the descriptor forms;
 * nothing is cached, so a resize shows in the next call.
 */
#include "console/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::cli::console {
namespace {
int fd_of(Stream s) { return s == Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO; }
}  // namespace

bool is_terminal(Stream stream) { return isatty(fd_of(stream)) == 1; }
bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

std::optional<std::uint16_t> terminal_width(Stream stream) { return terminal_width_of(fd_of(stream)); }

std::optional<std::uint16_t> terminal_width_of(int fd) {
  winsize ws{};
  // A reported width of 0 counts as unknown, so callers can fall back to a default.
  if (isatty(fd) != 1 || ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return ws.ws_col;
}

std::optional<TerminalSize> terminal_size(Stream stream) { return terminal_size_of(fd_of(stream)); }

std::optional<TerminalSize> terminal_size_of(int fd) {
  winsize ws{};
  if (isatty(fd) != 1 || ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return TerminalSize{.columns = ws.ws_col, .rows = ws.ws_row};
}

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 also ends the loop, which would otherwise repeat the same write.
    if (n <= 0) return;
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool is_interactive(bool machine_output) { return is_interactive_on(machine_output, STDIN_FILENO, STDERR_FILENO); }

bool is_interactive_on(bool machine_output, int in_fd, int out_fd) {
  return !machine_output && isatty(in_fd) == 1 && isatty(out_fd) == 1;
}

}  // namespace zarn::cli::console
