/*
 * Lays out cells as a framed text table. render measures each column's natural width, lets fit
 * shrink the widths to the room inside the frame, then wraps each cell to its column and draws the
 * rows between border rules. Widths are counted in terminal columns, through display_width and
 * wrap_text, so multi-byte text and wide characters line up. Colour depends on the table's own
 * styling flag, which new_table sets from the state of stdout and NO_COLOR.
 */
#include "console/table.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <numeric>

#include "console/terminal.hpp"
#include "console/text_width.hpp"

namespace zarn::cli::console {
namespace {

// Left, right, top, bottom, header-left, header-line, header-cross, header-right, column line, row line,
// row cross, row-left, row-right, top cross, bottom cross, and the four corners.
constexpr std::array<std::string_view, 19> kBorder{"│", "│", "─", "─", "╞", "═", "╪", "╡", "┆", "╌",
                                                    "┼", "├", "┤", "┬", "┴", "┌", "┐", "└", "┘"};
// Indexes into kBorder; the two lists must keep the same order.
enum Part : std::size_t {
  kLeft, kRight, kTop, kBottom, kHeadLeft, kHeadLine, kHeadCross, kHeadRight, kColumn, kRowLine,
  kRowCross, kRowLeft, kRowRight, kTopCross, kBottomCross, kTopLeft, kTopRight, kBottomLeft, kBottomRight,
};

constexpr std::string_view kGreen[] = {"ok", "up to date", "completed", "PASS", "COMPLETE"};
constexpr std::string_view kYellow[] = {"skipped", "update available", "ahead", "unknown", "partial",
                                        "interrupted", "recording", "INDETERMINATE", "UNSUPPORTED", "NOT_RUN"};
constexpr std::string_view kRed[] = {"failed", "FAIL"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
  // The match is exact, including case: "PASS" is listed, "pass" is not.
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

std::size_t cell_width(const Cell& c) {
  std::size_t w = 0;
  // With a limit this large, wrap_text breaks only at newlines, so the result is the widest line.
  // Measuring its output also leaves out the leading and trailing blanks that rendering drops.
  for (const std::string& line : wrap_text(c.text, static_cast<std::size_t>(-1) / 2)) w = std::max(w, display_width(line));
  return w;
}

// Fits the natural column widths into `avail` columns of content: columns narrower than a fair share keep their
// width, the others share what is left.
std::vector<std::size_t> fit(std::vector<std::size_t> natural, std::size_t avail) {
  // Example: widths {4, 30, 50} into 41. The share is 41 / 3 = 13, so 4 settles, leaving 37 for
  // two columns. The new share of 18 settles neither, and they get 19 and 18, the odd column going
  // to the first.
  const std::size_t n = natural.size();
  if (n == 0 || std::accumulate(natural.begin(), natural.end(), std::size_t{0}) <= avail) return natural;
  std::vector<bool> settled(n, false);
  std::size_t left = avail;
  std::size_t open = n;
  bool changed = true;
  // Each settled column can raise the share for the rest, so passes repeat until one settles
  // nothing. A settled width never exceeds the share, which keeps `left` from going below zero.
  while (changed && open > 0) {
    changed = false;
    const std::size_t share = left / open;
    for (std::size_t i = 0; i < n; ++i) {
      if (!settled[i] && natural[i] <= share) {
        settled[i] = true;
        left -= natural[i];
        --open;
        changed = true;
      }
    }
  }
  std::size_t extra = open > 0 ? left % open : 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (settled[i]) continue;
    // An open column gets at least 1 even when no room is left, so a very narrow table can come
    // out wider than asked.
    natural[i] = std::max<std::size_t>(1, left / open + (extra > 0 ? 1 : 0));
    if (extra > 0) --extra;
  }
  return natural;
}

std::string rule(const std::vector<std::size_t>& widths, Part left, Part line, Part cross, Part right) {
  std::string out(kBorder[left]);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) out += kBorder[cross];
    // The 2 covers the blank that render_row puts on each side of the content.
    for (std::size_t k = 0; k < widths[i] + 2; ++k) out += kBorder[line];
  }
  out += kBorder[right];
  out += '\n';
  return out;
}

}  // namespace

Cell status_cell(std::string_view word) {
  Cell c = cell(word);
  if (listed(kGreen, word)) c.fg = Color::basic(BasicColor::Green);
  else if (listed(kYellow, word)) c.fg = Color::basic(BasicColor::Yellow);
  else if (listed(kRed, word)) c.fg = Color::basic(BasicColor::Red);
  return c;
}

std::string Table::render() const {
  std::size_t columns = header_.size();
  // Rows may differ in length; the longest one, header included, sets the column count, and
  // shorter ones are filled with empty cells.
  for (const auto& row : rows_) columns = std::max(columns, row.size());
  if (columns == 0) return {};

  std::vector<std::size_t> natural(columns, 0);
  const auto measure = [&](const std::vector<Cell>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) natural[i] = std::max(natural[i], cell_width(row[i]));
  };
  measure(header_);
  for (const auto& row : rows_) measure(row);
  // Each column costs two blanks and one border, plus one closing border: 4 columns take 13,
  // leaving 107 of 120 for content.
  const std::size_t frame = 3 * columns + 1;
  const std::size_t avail = width_ > frame ? width_ - frame : columns;
  const std::vector<std::size_t> widths = fit(natural, avail);

  const auto render_row = [&](const std::vector<Cell>& row, bool header) {
    std::vector<std::vector<std::string>> lines(columns);
    // A row is as tall as its cell with the most lines; the other cells are blank below their
    // text.
    std::size_t height = 1;
    for (std::size_t i = 0; i < columns; ++i) {
      lines[i] = i < row.size() ? wrap_text(row[i].text, widths[i]) : std::vector<std::string>{""};
      height = std::max(height, lines[i].size());
    }
    std::string out;
    for (std::size_t l = 0; l < height; ++l) {
      out += kBorder[kLeft];
      for (std::size_t i = 0; i < columns; ++i) {
        if (i > 0) out += kBorder[kColumn];
        const std::string text = l < lines[i].size() ? lines[i][l] : "";
        Style style{.fg = i < row.size() ? row[i].fg : Color{},
                    .attributes = static_cast<std::uint16_t>((header || (i < row.size() && row[i].bold)) ? kBold : 0),
                    .force = styling_ ? Force::Always : Force::Never};
        out += ' ';
        // Only the text is painted; the padding stays outside the escape codes, and empty text
        // gets none.
        out += text.empty() ? text : paint(style, text);
        // A two-column character in a one-column cell is wider than its column; the min keeps the
        // unsigned subtraction from wrapping round.
        out += std::string(widths[i] - std::min(widths[i], display_width(text)) + 1, ' ');
      }
      out += kBorder[kRight];
      out += '\n';
    }
    return out;
  };

  std::string out = rule(widths, kTopLeft, kTop, kTopCross, kTopRight);
  if (!header_.empty()) {
    out += render_row(header_, true);
    // The double line separates header from rows, so a table with only a header goes straight to
    // the bottom border.
    if (!rows_.empty()) out += rule(widths, kHeadLeft, kHeadLine, kHeadCross, kHeadRight);
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (r > 0) out += rule(widths, kRowLeft, kRowLine, kRowCross, kRowRight);
    out += render_row(rows_[r], false);
  }
  out += rule(widths, kBottomLeft, kBottom, kBottomCross, kBottomRight);
  return out;
}

Table new_table() {
  const char* no_color = std::getenv("NO_COLOR");
  const bool no_color_set = no_color != nullptr && no_color[0] != '\0';
  const bool terminal = !no_color_set && is_terminal(Stream::Stdout);
  const auto width = terminal ? terminal_width(Stream::Stdout) : std::nullopt;
  // A terminal that reports no width is still styled, at the default width.
  return Table(terminal, width.value_or(kDefaultTableWidth));
}

}  // namespace zarn::cli::console
