/*
 * Draws a progress bar on one terminal line that is redrawn in place on standard error. Whether it
 * draws is settled once in the constructor; position updates then pass through a time limit, while
 * a new message is drawn at once. Finishing clears the line and turns drawing off for good, so
 * later updates change the stored values and write nothing.
 */
#include "console/progress_bar.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "console/live_line.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"

namespace zarn::cli::console {
namespace {

constexpr int kCells = 30;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

bool can_draw() {
  if (isatty(STDOUT_FILENO) != 1 || isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

}  // namespace

std::string binary_bytes(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so larger values stay in TiB. For example, 1536 gives "1.50 KiB", and
  // 1048576 divides twice to give "1.00 MiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

ProgressBar::ProgressBar(bool hidden, BarShape shape, std::string message, std::uint64_t total)
    : drawing_(!hidden && can_draw()), shape_(shape), message_(std::move(message)), total_(total) {
  if (drawing_) draw();
}

ProgressBar::~ProgressBar() { finish_and_clear(); }

void ProgressBar::advance(std::uint64_t amount) { set_position(position_ + amount); }

void ProgressBar::set_position(std::uint64_t position) {
  position_ = position;
  maybe_draw();
}

void ProgressBar::set_message(std::string message) {
  message_ = std::move(message);
  if (drawing_) draw();
}

// Can be called again without effect, which lets the destructor call it after an explicit finish.
void ProgressBar::finish_and_clear() {
  if (drawing_) clear_live_line(STDERR_FILENO);
  drawing_ = false;
}

void ProgressBar::maybe_draw() {
  if (!drawing_) return;
  // Reaching the total skips the time limit, so the completed state is shown even right after
  // another redraw.
  if (std::chrono::steady_clock::now() - drawn_ >= kRedrawEvery || position_ >= total_) draw();
}

void ProgressBar::draw() {
  drawn_ = std::chrono::steady_clock::now();
  // A zero total would divide by zero and counts as no progress; a position past the total is held
  // at a full bar.
  const double fraction =
      total_ == 0 ? 0.0 : std::min(1.0, static_cast<double>(position_) / static_cast<double>(total_));
  // Truncates, so the last cell fills only at the total: 45 of 100 gives 13 of 30 cells.
  const int filled = static_cast<int>(fraction * kCells);
  const std::string cells = std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(kCells - filled), '-');
  std::string line = fmt::format("{} [{}] ", message_, style_cyan(cells, Stream::Stderr));
  if (shape_ == BarShape::Percent) {
    line += fmt::format("{}%", position_);
  } else {
    line += binary_bytes(position_) + "/" + binary_bytes(total_);
  }
  if (shape_ == BarShape::BytesEta) {
    std::uint64_t eta = 0;
    if (position_ > 0 && total_ > position_) {
      const double elapsed = std::chrono::duration<double>(drawn_ - started_).count();
      // Assumes the average rate since construction: 25 of 100 bytes after 10 s gives 10 * 75 / 25
      // = 30 s. The check above keeps the divisor above zero and the unsigned difference from
      // wrapping.
      eta = static_cast<std::uint64_t>(elapsed * static_cast<double>(total_ - position_) /
                                       static_cast<double>(position_));
    }
    line += fmt::format(" ({}s)", eta);
  }
  draw_live_line(STDERR_FILENO, line);
}

}  // namespace zarn::cli::console
