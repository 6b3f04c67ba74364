#pragma once
// UTF-8 checks of outside text (environment values, downloaded files).

#include <string_view>

namespace zarn::core {

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

}  // namespace zarn::core
