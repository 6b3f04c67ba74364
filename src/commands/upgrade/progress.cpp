/*
 * Creates the percentage bar for one device and moves it.
 */
#include "commands/upgrade/progress.hpp"

#include <algorithm>
#include <string>

namespace zarn::cli::upgrade {

namespace {
constexpr std::int64_t kLength = 100;
}

console::ProgressBar upgrade_progress_bar(bool hidden, std::string_view sn) {
  return console::ProgressBar(hidden, console::BarShape::Percent, std::string(sn) + ": preparing", kLength);
}

void set_upgrade_percent(console::ProgressBar& bar, std::int64_t percent) {
  // Clamped while still signed: -5 becomes 0 here, whereas casting it first would give a huge
  // unsigned position.
  bar.set_position(static_cast<std::uint64_t>(std::clamp<std::int64_t>(percent, 0, kLength)));
}

}  // namespace zarn::cli::upgrade
