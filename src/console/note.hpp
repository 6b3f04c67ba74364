#pragma once
// The framed note printed at the end of a recording and by the user flows:
//
//   ● Title ─────╮
//   │            │
//   │  body      │
//   │            │
//   ├────────────╯

#include <cstddef>
#include <string>
#include <string_view>

#include "console/style.hpp"

namespace zarn::cli::console {

struct NoteFrame {
  std::size_t width = 80;  // the terminal's columns; title and body are wrapped to fit the frame inside them
  bool unicode = true;     // "│", "─" and the corners; otherwise "|", "-" and "+"
  Stream stream = Stream::Stdout;  // whose colour switch styles the title
};

// The note's lines, each ending with a newline.
std::string format_note(std::string_view title, std::string_view body, const NoteFrame& frame);
// For standard output: its terminal width (80 when unknown) and the glyphs its locale can show.
std::string format_note(std::string_view title, std::string_view body);

// Whether the locale can show the frame's characters: the first of LC_ALL, LC_CTYPE and LANG that is set and
// not empty names UTF-8; true when none is set.
bool locale_is_utf8();

}  // namespace zarn::cli::console
