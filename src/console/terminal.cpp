#include "console/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace zarn::cli::console {
namespace {
int fd_of(Stream s) { return s == Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO; }
}  // namespace

bool is_terminal(Stream stream) { return isatty(fd_of(stream)) == 1; }
bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

std::optional<std::uint16_t> terminal_width(Stream stream) {
  winsize ws{};
  if (!is_terminal(stream) || ioctl(fd_of(stream), TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return ws.ws_col;
}

std::optional<std::uint16_t> terminal_width_of(int fd) {
  winsize ws{};
  if (isatty(fd) != 1 || ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return ws.ws_col;
}

bool is_interactive(bool machine_output) { return !machine_output && stdin_is_terminal() && is_terminal(Stream::Stderr); }

}  // namespace zarn::cli::console
