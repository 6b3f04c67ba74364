/*
 * Renders strings as one bracketed, comma-separated list of quoted items; an empty vector gives
 * [].
 */
#include "debug_text.hpp"

#include "zarn/core/debug_text.hpp"

namespace zarn::sdk {

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::debug_quoted(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace zarn::sdk
