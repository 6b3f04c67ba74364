/*
 * Keeps one block of terminal rows up to date by erasing and rewriting it, and replaces it with a
 * single finished line when its step ends. Each event passes through render_human_progress(),
 * which opens, redraws or closes the block; render_human_outcome() ends the display, after which
 * further events are ignored. Erasing relies on the row count stored by the previous drawing, so
 * nothing else may write below the block in between.
 */
#include "commands/calib/hand_model/live_display.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "console/meter.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"
#include "console/text_width.hpp"
#include "console/wrapped_line_count.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

constexpr std::size_t kMaxAttentionLines = 8;
// What the lines under a picture may take, in terminal rows.
constexpr std::size_t kHintRowBudget = 4;
// Used when the terminal's width cannot be read.
constexpr std::uint16_t kDefaultColumns = 80;

// Advice comes first, then the metrics that are not ok. With neither, the first metric row is
// shown so that the area is not left blank while there are measurements.
std::vector<std::string> attention_lines(const HandModelProgressView& view, bool picture, std::uint16_t columns) {
  std::vector<std::string> lines = view.advice;
  for (const MetricRow& row : view.metric_rows)
    if (!row.ok) lines.push_back(row.text);
  if (lines.empty() && !view.metric_rows.empty()) lines.push_back(view.metric_rows.front().text);
  if (picture) {
    // Beside a picture the terminal has only the block's own rows to spare: whole lines while they fit.
    std::vector<std::string> kept;
    std::size_t rows = 0;
    for (std::string& line : lines) {
      rows += console::wrapped_line_count(line, columns);
      // Stops at the first line that would overflow: lines of 2, 1 and 2 rows reach 5, so the
      // third is dropped, and so is everything after it, however short.
      if (rows > kHintRowBudget) break;
      kept.push_back(std::move(line));
    }
    return kept;
  }
  if (lines.size() > kMaxAttentionLines) lines.resize(kMaxAttentionLines);
  // Cut rather than wrapped, so each of these lines stays within one row.
  for (std::string& line : lines) line = console::cut_to_width(line, columns);
  return lines;
}

std::string step_finished_line(std::optional<std::uint32_t> step, std::uint32_t total, const std::string& title) {
  // A view made up only so that step_of_total() formats the number as it does in the live header.
  HandModelProgressView v;
  v.step = step;
  v.total = total;
  return console::style_green_bold(fmt::format("Step {} finished · {}", step_of_total(v), title), kStderr);
}

std::string step_number(std::optional<std::uint32_t> step) { return step ? std::to_string(*step) : "-"; }

}  // namespace

bool is_pose_timeout(std::string_view message) {
  if (message.find("0x4101") != std::string_view::npos) return true;
  std::string lower(message);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Both parts are required: "Timed out after 120 s" matches, "timed out after 30 s" does not.
  // Lowering the case affects this test alone; the code above is matched as written.
  return lower.find("timed out") != std::string::npos && lower.find("120") != std::string::npos;
}

// Builds the text without drawing it. The picture is a single element of the list, whose rows
// draw() counts like those of any other line.
std::vector<std::string> block_lines(const HandModelProgressView& view, const console::PoseIllustration& guide,
                                     std::uint16_t columns) {
  using Kind = console::PoseIllustration::Kind;
  std::vector<std::string> lines = attention_lines(view, guide.kind == Kind::Picture, columns);
  lines.push_back(fmt::format("Step {} · {} · {}", step_of_total(view), view.title, view.instruction));
  if (guide.kind == Kind::Picture) {
    lines.push_back(guide.text);
  } else if (guide.kind == Kind::TooSmall) {
    lines.push_back(console::style_yellow_bold("GUIDE HIDDEN", kStderr) +
                    fmt::format(" Enlarge the terminal to at least {} columns × {} rows and rerun {} to view the "
                                "gesture guide.",
                                guide.columns, guide.rows, console::style_cyan_bold("zarn calib hand-model", kStderr)));
  }
  lines.push_back(console::style_cyan(progress_state_label(view.state, view.timer), kStderr) + "  " +
                  console::progress_meter(columns, view.fraction));
  return lines;
}

LiveDisplay::LiveDisplay(std::optional<console::PictureSide> side, int fd) : side_(side), fd_(fd) {}

std::uint16_t LiveDisplay::columns() const { return console::terminal_width_of(fd_).value_or(kDefaultColumns); }

void LiveDisplay::render_human_progress(const HandModelProgressView& view) {
  if (finished_) return;
  // Events of the same step keep the block and its guide; a changed step closes the old block
  // first, which leaves its finished line above the new one.
  if (!block_ || block_->step != view.step) {
    if (block_) close_block();
    start_block(view);
  }
  if (view.phase == kPhaseDone) {
    close_block();
  } else {
    draw(view);
  }
  // Comes after this event's drawing, and only when the display itself writes to stderr.
  if (view.solver_phase && fd_ == STDERR_FILENO) start_solver_capture(capture_);
}

// The guide is chosen once per block, so a terminal resized during a step affects the picture from
// the next step on. Without a side no picture is looked up.
void LiveDisplay::start_block(const HandModelProgressView& view) {
  Block block{.step = view.step, .total = view.total, .title = view.title, .guide = {}, .drawn_rows = 0};
  if (side_) {
    const char* term = std::getenv("TERM");
    block.guide = console::pose_illustration_for(view.pose_name, side_, kBlockRows, console::terminal_size_of(fd_),
                                                 term ? term : "", console::colors_enabled(kStderr));
  }
  block_ = std::move(block);
}

void LiveDisplay::erase_block() {
  // Zero rows must return early, because terminals treat a count of 0 in this cursor movement as 1
  // and would clear the row above the block.
  if (!block_ || block_->drawn_rows == 0) return;
  // Back to the first row of the block, then clear everything below.
  console::write_fd(fd_, fmt::format("\r\x1b[{}F\x1b[J", block_->drawn_rows));
  block_->drawn_rows = 0;
}

void LiveDisplay::close_block() {
  if (!block_) return;
  erase_block();
  console::write_fd(fd_, step_finished_line(block_->step, block_->total, block_->title) + "\n");
  block_.reset();
}

void LiveDisplay::draw(const HandModelProgressView& view) {
  const std::uint16_t width = columns();
  std::string text;
  std::size_t rows = 0;
  for (const std::string& line : block_lines(view, block_->guide, width)) {
    text += line + "\n";
    rows += console::wrapped_line_count(line, width);
  }
  erase_block();
  console::write_fd(fd_, text);
  block_->drawn_rows = rows;
}

std::optional<std::string> LiveDisplay::render_human_outcome(const HandModelOutcome& outcome) {
  if (finished_) return std::nullopt;
  finished_ = true;
  // Stopped before anything is written, so that the closing lines reach the terminal rather than
  // the capture.
  std::optional<std::string> warning = stop_solver_capture(capture_);
  erase_block();
  using Kind = HandModelOutcome::Kind;
  std::string text;
  if (outcome.kind == Kind::Success) {
    // The rows are already erased, so this only adds the finished line of the last step, if its
    // block is still open.
    close_block();
  } else if (outcome.kind == Kind::Cancelled) {
    text = console::style_red_bold("Calibration cancelled", kStderr) + "\n";
  } else {
    const bool timeout = is_pose_timeout(outcome.message);
    // Erasing cleared the rows but kept the block, so its step and title are still available here;
    // it is dropped only at the end.
    if (block_) {
      const std::string step = step_number(block_->step);
      text +=
          console::style_red_bold(timeout ? fmt::format("Step {} timed out after 120 seconds · {}", step, block_->title)
                                          : fmt::format("Step {} failed · {}", step, block_->title),
                                  kStderr) +
          "\n";
    }
    text += console::style_red_bold(timeout ? "This pose did not pass within 120 seconds. Adjust the pose and rerun "
                                              "`zarn calib hand-model`."
                                            : "Calibration failed",
                                    kStderr) +
            "\n";
  }
  block_.reset();
  console::write_fd(fd_, text);
  return warning;
}

}  // namespace zarn::cli::calib::hand_model
