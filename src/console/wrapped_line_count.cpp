#include "console/wrapped_line_count.hpp"

#include <algorithm>

#include "console/text_width.hpp"

namespace zarn::cli::console {

std::size_t wrapped_line_count(std::string_view text, std::size_t width) {
  if (width == 0) return 1;
  return std::max<std::size_t>(1, wrap_text(text, width).size());
}

}  // namespace zarn::cli::console
