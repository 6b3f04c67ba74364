#include "console/meter.hpp"

#include <algorithm>
#include <cmath>

#include "console/style.hpp"

namespace zarn::cli::console {

std::string progress_meter(std::uint16_t width_class, float fraction) {
  const int cells = width_class >= 100 ? 16 : width_class < 70 ? 5 : 9;
  const float f = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
  const int filled = std::min(cells, static_cast<int>(std::round(static_cast<float>(cells) * f)));
  std::string bar;
  for (int i = 0; i < cells; ++i) {
    if (i > 0) bar += ' ';
    bar += i < filled ? "■" : "□";
  }
  return paint(kCyan.for_stderr(), bar);
}

}  // namespace zarn::cli::console
