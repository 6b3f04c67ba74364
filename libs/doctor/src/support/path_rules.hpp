#pragma once
// Path and name checks of the archive and the log export.

#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::doctor::detail {

// Relative, made only of normal and "." components: no root, no drive, no "..".
bool is_safe_relative(const std::filesystem::path& path);
// True when inner is outer or lies below it; both absolute and canonical, compared component by component.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// The UTF-8 character at the start of a non-empty text: its length, or that it is cut off by the text's end
// (length: the bytes present), or that it is not valid (length 1).
struct Utf8Char {
  enum State { Valid, Incomplete, Invalid } state;
  std::size_t length;
};
Utf8Char utf8_char(std::string_view text);
bool is_valid_utf8(std::string_view text);
// The text with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace zarn::doctor::detail
