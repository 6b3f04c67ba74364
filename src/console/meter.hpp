#pragma once

#include <cstdint>
#include <string>

namespace zarn::cli::console {

// A bar of 16 cells (width class >= 100), 9 (70..99) or 5 (< 70), "■" filled and "□" empty, separated by
// single blanks, in bright cyan for standard error. Filled cells: cells × fraction, with the fraction clamped to
// [0, 1], rounded half away from zero.
std::string progress_meter(std::uint16_t width_class, float fraction);

}  // namespace zarn::cli::console
