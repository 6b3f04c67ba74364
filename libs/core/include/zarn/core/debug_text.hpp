#pragma once
// Texts in the debug forms of errors and records, and in the readers' messages.

#include <string>
#include <string_view>

namespace zarn::core {

// `s` between two `quote` characters, with that quote, backslashes and control characters escaped
// (\n, \r, \t, \0, else \u{hex}); the other quote character stays as it is.
std::string debug_quoted(std::string_view s, char quote = '"');

}  // namespace zarn::core
