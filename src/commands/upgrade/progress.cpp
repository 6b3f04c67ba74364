#include "commands/upgrade/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "console/style.hpp"
#include "console/terminal.hpp"

namespace zarn::cli::upgrade {

namespace {

constexpr std::uint64_t kLength = 100;
constexpr std::uint64_t kCells = 30;

bool dumb_terminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") == 0;
}

}  // namespace

bool upgrade_bar_hidden(OutputMode mode) {
  return is_machine(mode) || isatty(STDOUT_FILENO) != 1 || isatty(STDERR_FILENO) != 1 || dumb_terminal();
}

UpgradeProgressBar upgrade_progress_bar(bool hidden, std::string_view sn) {
  return UpgradeProgressBar(hidden, std::string(sn) + ": preparing");
}

UpgradeProgressBar::UpgradeProgressBar(bool hidden, std::string message)
    : drawing_(!hidden), message_(std::move(message)) {
  draw(true);
}

UpgradeProgressBar::UpgradeProgressBar(UpgradeProgressBar&& other) noexcept
    : drawing_(std::exchange(other.drawing_, false)),
      message_(std::move(other.message_)),
      position_(other.position_),
      drawn_(other.drawn_) {}

UpgradeProgressBar::~UpgradeProgressBar() { finish_and_clear(); }

void UpgradeProgressBar::set_position(std::int64_t percent) {
  position_ = static_cast<std::uint64_t>(std::clamp<std::int64_t>(percent, 0, kLength));
  draw(position_ == kLength);
}

void UpgradeProgressBar::set_message(std::string message) {
  message_ = std::move(message);
  draw(true);
}

void UpgradeProgressBar::finish_and_clear() {
  if (drawing_) console::write_fd(STDERR_FILENO, "\r\x1b[2K");
  drawing_ = false;
}

// At most every 100 ms, but a new message or the end is always shown.
void UpgradeProgressBar::draw(bool force) {
  if (!drawing_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;
  const std::uint64_t filled = position_ * kCells / kLength;
  const std::string bar = std::string(filled, '#') + std::string(kCells - filled, '-');
  console::write_fd(STDERR_FILENO, "\r\x1b[2K" + message_ + " [" + console::style_cyan(bar, console::Stream::Stderr) +
                                       "] " + std::to_string(position_) + "%");
}

}  // namespace zarn::cli::upgrade
