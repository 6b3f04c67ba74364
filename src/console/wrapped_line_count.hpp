#pragma once

#include <cstddef>
#include <string_view>

namespace zarn::cli::console {

// The terminal lines `text` takes when wrapped at `width` columns (by wrap_text); at least 1, and 1 for a width
// of 0 (a terminal whose width is unknown).
std::size_t wrapped_line_count(std::string_view text, std::size_t width);

}  // namespace zarn::cli::console
