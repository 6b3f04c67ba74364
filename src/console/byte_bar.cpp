#include "console/byte_bar.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "console/style.hpp"
#include "console/terminal.hpp"

namespace zarn::cli::console {
namespace {

constexpr int kCells = 30;

bool can_draw() {
  if (isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

}  // namespace

std::string binary_bytes(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

ByteBar::ByteBar(bool hidden, std::string message, std::uint64_t total)
    : drawing_(!hidden && can_draw()), message_(std::move(message)), total_(total) {
  if (drawing_) draw();
}

ByteBar::~ByteBar() {
  if (drawing_) write_fd(STDERR_FILENO, "\n");
}

void ByteBar::advance(std::uint64_t bytes) {
  done_ += bytes;
  if (!drawing_) return;
  if (std::chrono::steady_clock::now() - drawn_ >= std::chrono::milliseconds(100) || done_ >= total_) draw();
}

void ByteBar::finish_and_clear() {
  if (drawing_) write_fd(STDERR_FILENO, "\r\x1b[2K");
  drawing_ = false;
}

void ByteBar::draw() {
  drawn_ = std::chrono::steady_clock::now();
  const double fraction = total_ == 0 ? 0.0 : std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_));
  const int filled = static_cast<int>(fraction * kCells);
  const std::string bar = std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(kCells - filled), '-');
  std::string eta = "0s";
  if (done_ > 0 && total_ > done_) {
    const double elapsed = std::chrono::duration<double>(drawn_ - started_).count();
    eta = fmt::format("{}s", static_cast<std::uint64_t>(elapsed * static_cast<double>(total_ - done_) / static_cast<double>(done_)));
  }
  write_fd(STDERR_FILENO, fmt::format("\r\x1b[2K{} [{}] {}/{} ({})", message_, style_cyan(bar, Stream::Stderr),
                                      binary_bytes(done_), binary_bytes(total_), eta));
}

}  // namespace zarn::cli::console
