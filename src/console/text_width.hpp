#pragma once
// Display width of UTF-8 text in terminal columns: wide East Asian characters and emoji count two, combining
// marks and other zero-width characters none, ANSI escape sequences nothing.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::cli::console {

std::size_t display_width(std::string_view text);

// The text without its ANSI escape sequences.
std::string strip_ansi(std::string_view text);

// The text cut after `width` columns, its escape sequences kept (a reset is added when a styled part was cut).
std::string cut_to_width(std::string_view text, std::size_t width);

// Breaks `text` into lines of at most `width` columns: at blanks where it can, inside a word where it must.
// Line breaks already in the text are kept. A width of 0 is taken as 1.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

}  // namespace zarn::cli::console
