/*
 * Turns progress views into plain text lines and decides which of them are worth writing. Each
 * view is formatted, compared with what was last written, and passed to the writer only if it
 * moved on or a second has gone by. Advice is tracked separately.
 */
#include "commands/calib/hand_model/linear_lines.hpp"

#include <fmt/format.h>

#include <cmath>

#include "console/lines.hpp"

namespace zarn::cli::calib::hand_model {

std::string linear_line(const HandModelProgressView& view) {
  // Rounds to tenths of a percent, then drops the tenth: 0.4567 gives 457, then 45.7, then 45.
  const int percent = static_cast<int>(std::floor(std::round(view.fraction * 1000.0f) / 10.0f));
  return fmt::format("Hand model calibration · step {} · {} · {} · {}%", step_of_total(view), view.title,
                     progress_state_label(view.state, view.timer), percent);
}

LinearLines::LinearLines(Clock clock, Writer write)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      write_(write ? std::move(write) : Writer([](std::string_view text) { console::write_stderr(text); })) {}

void LinearLines::render(const HandModelProgressView& view) {
  const auto now = clock_();
  std::string line = linear_line(view);
  // The label without its timer: a ticking timer alone is throttled like any other moving number.
  std::string label = progress_state_label(view.state, std::nullopt);
  // Compared with the last written line, not the last view, so throttled updates leave the
  // reference unchanged.
  const bool moved_on = view.step != last_step_ || view.pose_name != last_pose_ || label != last_label_;
  const bool second_passed = !last_write_ || now - *last_write_ >= std::chrono::seconds(1);
  if (line != last_line_ && (moved_on || second_passed)) {
    write_(line + "\n");
    last_line_ = std::move(line);
    last_write_ = now;
    last_step_ = view.step;
    last_pose_ = view.pose_name;
    last_label_ = std::move(label);
  }
  // Cleared advice writes nothing but is remembered, so the same advice returning later is printed
  // again.
  if (view.advice != last_advice_) {
    std::string text;
    for (const std::string& advice : view.advice) text += "  " + advice + "\n";
    if (!text.empty()) write_(text);
    last_advice_ = view.advice;
  }
}

}  // namespace zarn::cli::calib::hand_model
