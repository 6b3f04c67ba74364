#pragma once
// Text without its surrounding blanks (space, tab, line feed, carriage return, vertical tab, form feed).

#include <string_view>

namespace zarn::cli::format {

inline std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace zarn::cli::format
