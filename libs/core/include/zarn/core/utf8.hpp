#pragma once
// UTF-8 checks of outside text (environment values, downloaded files, text written into documents).

#include <cstddef>
#include <string_view>

namespace zarn::core {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 (none there, or `text` is empty). Well
// formed: no stray continuation byte, no overlong form, no surrogate, nothing above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text);

// Every sequence of `text` is well formed.
bool is_utf8(std::string_view text);

}  // namespace zarn::core
