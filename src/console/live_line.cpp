#include "console/live_line.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "console/terminal.hpp"

namespace zarn::cli::console {
namespace {

constexpr std::string_view kEraseLine = "\r\x1b[2K";

struct LiveLine {
  std::mutex m;
  int fd = -1;
  std::string text;  // as last drawn, without the erase
};

LiveLine& live() {
  static auto* l = new LiveLine;  // log lines may come until the very end of the process
  return *l;
}

}  // namespace

void draw_live_line(int fd, std::string_view text) {
  auto& l = live();
  std::lock_guard lock(l.m);
  l.fd = fd;
  l.text = text;
  write_fd(fd, std::string(kEraseLine) + std::string(text));
}

void clear_live_line(int fd) {
  auto& l = live();
  std::lock_guard lock(l.m);
  write_fd(fd, kEraseLine);
  if (l.fd == fd) {
    l.fd = -1;
    l.text.clear();
  }
}

void write_above_live_line(std::string_view text) {
  auto& l = live();
  std::lock_guard lock(l.m);
  if (l.fd != STDERR_FILENO) {
    write_fd(STDERR_FILENO, text);
    return;
  }
  write_fd(STDERR_FILENO, std::string(kEraseLine) + std::string(text) + l.text);
}

}  // namespace zarn::cli::console
