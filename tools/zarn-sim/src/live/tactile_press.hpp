#pragma once
// A known press laid on a glove's tactile zones, so that tests can tell what a contact detector must find.

#include <array>
#include <vector>

#include "live/tactile_pattern.hpp"

namespace zarn::sim::live {

// Adds the press's pressure to every cell of its zone.
void add_press(std::array<std::vector<float>, kZones>& zones, const TactilePress& press);

}  // namespace zarn::sim::live
