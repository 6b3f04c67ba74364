/*
 * Names a hand's side in two letter cases; anything but Left counts as right.
 */
#include "zarn/sdk/handedness.hpp"

namespace zarn::sdk {

std::string_view to_string(Handedness h) { return h == Handedness::Left ? "left" : "right"; }

std::string_view debug_name(Handedness h) { return h == Handedness::Left ? "Left" : "Right"; }

}  // namespace zarn::sdk
