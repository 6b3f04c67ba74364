#pragma once
// Key expressions: chunks joined by "/", where "*" stands for one chunk and "**" for any number of
// chunks. A chunk that begins with "@" is matched only by the same chunk, never by a wildcard, so
// "zarn/X/**" never reaches "zarn/X/@alive".

#include <expected>
#include <string>
#include <string_view>

#include "zarn/client/zenoh/error.hpp"

namespace zarn::client::zenoh {

// Checks that text is a canonical key expression: non-empty chunks, "*" and "**" only as whole
// chunks, no "**/**", none of '?', '#', '$' (a selector's parameters are split off before).
std::expected<void, Error> validate_key_expr(std::string_view text);

// Whether some key matches both expressions. Both must be valid.
bool intersects(std::string_view a, std::string_view b);

// A selector: a key expression, then optionally "?" and parameters ("kind=summary").
struct Selector {
  std::string key_expr;
  std::string parameters;
};
std::expected<Selector, Error> parse_selector(std::string_view text);

}  // namespace zarn::client::zenoh
