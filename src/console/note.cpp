/*
 * Builds the framed note as one string and prints nothing itself. Title and body are wrapped to
 * the room inside the frame, the widest wrapped line sets the width of the whole box, and the rows
 * are filled up to that width. The two-argument overload takes the frame's settings from the
 * terminal and the locale and hands over to the full one. Widths are counted in display columns,
 * not bytes, because the text may hold multi-byte characters.
 */
#include "console/note.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "console/terminal.hpp"
#include "console/text_width.hpp"

namespace zarn::cli::console {
namespace {

constexpr std::size_t kFrame = 6;  // "│  " before a line and "  │" after it

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

std::string format_note(std::string_view title, std::string_view body, const NoteFrame& frame) {
  const std::string_view bar = frame.unicode ? "│" : "|";
  const std::string_view line = frame.unicode ? "─" : "-";
  const std::string_view top_right = frame.unicode ? "╮" : "+";
  const std::string_view tee = frame.unicode ? "├" : "+";
  const std::string_view bottom_right = frame.unicode ? "╯" : "+";
  const std::string_view dot = frame.unicode ? "●" : "o";

  // The subtraction is unsigned and would wrap round for a width of 6 or less, so one column is
  // kept there; the note can then be wider than asked.
  const std::size_t room = frame.width > kFrame ? frame.width - kFrame : 1;
  const std::vector<std::string> titles = wrap_text(title, room);
  const std::vector<std::string> lines = wrap_text(body, room);
  std::size_t inner = 0;
  for (const auto& l : titles) inner = std::max(inner, display_width(l));
  for (const auto& l : lines) inner = std::max(inner, display_width(l));
  const std::size_t total = inner + kFrame;

  const Style blue{.fg = Color::basic(BasicColor::Blue, true), .stream = frame.stream};
  std::string out;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    // "● " and the title, then a run of "─" to the corner; a wrapped title continues under the symbol.
    const std::string lead = i == 0 ? paint(blue, dot) + " " : "  ";
    // Fills the row to `total`: with inner = 10, total is 16, and a title of 4 columns gets a run
    // of 8 (2 + 4 + 1 + 8 + 1 = 16). No title is wider than inner, so the run is at least 2.
    const std::size_t run = total - 2 - display_width(titles[i]) - 2;
    out += lead + paint(blue, titles[i]) + " " + repeat(line, run) + std::string(i == 0 ? top_right : bar) + "\n";
  }
  const std::string empty = std::string(bar) + std::string(total - 2, ' ') + std::string(bar) + "\n";
  out += empty;
  for (const auto& l : lines) {
    out += std::string(bar) + "  " + l + std::string(inner - display_width(l), ' ') + "  " + std::string(bar) + "\n";
  }
  out += empty;
  out += std::string(tee) + repeat(line, total - 2) + std::string(bottom_right) + "\n";
  return out;
}

std::string format_note(std::string_view title, std::string_view body) {
  return format_note(title, body,
                     NoteFrame{.width = terminal_width(Stream::Stdout).value_or(80), .unicode = locale_is_utf8()});
}

bool locale_is_utf8() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset. The first one with a value decides alone: LC_ALL=C gives
    // false even when LANG is en_US.UTF-8.
    if (v == nullptr || v[0] == '\0') continue;
    std::string lower(v);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
  }
  return true;
}

}  // namespace zarn::cli::console
