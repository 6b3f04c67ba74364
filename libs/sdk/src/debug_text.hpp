#pragma once
// Pieces of the debug forms of the SDK's error types and log lines.

#include <ranges>
#include <string>
#include <string_view>

#include "zarn/core/debug_text.hpp"

namespace zarn::sdk {

// ["a", "b"], each name quoted and escaped as in a debug form.
template <std::ranges::input_range R>
std::string quoted_list(const R& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& n : names) {
    if (!first) out += ", ";
    first = false;
    out += core::debug_quoted(std::string_view(n));
  }
  return out + "]";
}

}  // namespace zarn::sdk
