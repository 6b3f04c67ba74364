#pragma once

#include <cstdint>
#include <string_view>

namespace zarn::sdk {

enum class Handedness : std::uint8_t { Left, Right };

// "left" / "right".
std::string_view to_string(Handedness h);
// "Left" / "Right".
std::string_view debug_name(Handedness h);

}  // namespace zarn::sdk
