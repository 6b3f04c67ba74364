/*
 * Produces the glove's tactile values per zone, zone 0 being the palm and zones 1 to 5 the
 * fingers, and joins them into one flat grid. For the live picture, finger closures go through
 * zone_contact to contact strengths and through zone_pressures to kPa values; zone_ramp gives
 * index-coded values instead. The lengths and the cell count should come from the same layout,
 * because grid_of pads or cuts to the count it is given.
 */
#include "live/tactile_pattern.hpp"

#include <algorithm>
#include <cmath>

namespace zarn::sim::live {
namespace {

constexpr double kPeakKpa = 35.0;
constexpr double kNoiseFloorKpa = 0.08;

double smoothstep(double lo, double hi, double x) {
  const double s = std::clamp((x - lo) / (hi - lo), 0.0, 1.0);
  return s * s * (3 - 2 * s);
}

}  // namespace

std::array<double, kZones> zone_contact(std::span<const double, kFingers> closure) {
  std::array<double, kZones> out{};
  double long_fingers = 0;
  for (std::size_t f = 0; f < kFingers; ++f) {
    // A finger touches nothing up to a closure of 0.6 and presses fully from 0.9; 0.75 gives 0.5.
    out[f + 1] = smoothstep(0.6, 0.9, closure[f]);
    if (f > 0) long_fingers += out[f + 1];
  }
  // Four fully pressing long fingers give the palm 0.6, a single one 0.15; the thumb does not
  // count.
  out[0] = 0.6 * long_fingers / 4.0;  // the palm presses with the long fingers
  return out;
}

std::array<std::vector<float>, kZones> zone_pressures(std::span<const double, kZones> contact,
                                                      std::span<const std::size_t, kZones> lengths,
                                                      std::uint64_t seed, std::uint32_t seq) {
  std::array<std::vector<float>, kZones> out;
  for (std::size_t z = 0; z < kZones; ++z) {
    const std::size_t n = lengths[z];
    const double length = static_cast<double>(n);
    // The pad of a finger zone sits towards its end; the palm presses in its middle.
    const double centre = (z == 0 ? 0.5 : 0.7) * length;
    // A finger zone of 60 cells peaks at 42 with a width of 10.8, the distance at which the
    // pressure has dropped to 1/e.
    const double width = (z == 0 ? 0.25 : 0.18) * length;
    out[z].resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double d = (static_cast<double>(i) - centre) / width;
      // Since noise lies in [-1, 1), the floor stays between 0 and 0.16 kPa and is never negative.
      // Hashing seq in makes it change from frame to frame yet repeat for the same seed.
      const double floor = kNoiseFloorKpa * (1.0 + noise(seed, 0x7AC, seq, 1000 * z + i));
      const double press = kPeakKpa * contact[z] * std::exp(-d * d) * (1.0 + 0.05 * noise(seed, 0x7AD, seq, i));
      out[z][i] = static_cast<float>(floor + press);
    }
  }
  return out;
}

namespace {
constexpr std::array<std::size_t, kZones> kLegacyZoneLengths = {308, 60, 54, 60, 54, 55};
constexpr std::array<std::size_t, kZones> kCorruptZoneLengths = {308, 50, 45, 60, 54, 50};
}  // namespace

std::span<const std::size_t, kZones> zone_lengths(TactileLayout layout) {
  switch (layout) {
    case TactileLayout::Legacy: return kLegacyZoneLengths;
    case TactileLayout::Corrupt: return kCorruptZoneLengths;
    // Current leaves the switch for the shared return below, which also serves a value outside the
    // enumerators.
    case TactileLayout::Current: break;
  }
  return kGloveZoneLengths;
}

std::size_t grid_cells(TactileLayout layout) {
  switch (layout) {
    case TactileLayout::Legacy: return 768;
    case TactileLayout::Corrupt: return kGloveGridCells - 1;
    case TactileLayout::Current: break;
  }
  return kGloveGridCells;
}

std::array<std::vector<float>, kZones> zone_ramp(std::span<const std::size_t, kZones> lengths) {
  std::array<std::vector<float>, kZones> out;
  for (std::size_t z = 0; z < kZones; ++z) {
    out[z].resize(lengths[z]);
    // Each value names its own origin: 2007 is element 7 of zone 2, so a misplaced cell can be
    // traced.
    for (std::size_t i = 0; i < lengths[z]; ++i) out[z][i] = static_cast<float>(1000 * z + i);
  }
  return out;
}

std::vector<float> grid_of(const std::array<std::vector<float>, kZones>& zones, std::size_t cells) {
  std::vector<float> out;
  out.reserve(cells);
  for (const auto& z : zones) out.insert(out.end(), z.begin(), z.end());
  // The legacy zones hold 591 values, so a grid of 768 ends in 177 cells of -1, a value neither
  // generator here produces. Zones longer than the grid lose their tail.
  out.resize(cells, -1.0f);
  return out;
}

}  // namespace zarn::sim::live

namespace zarn::sim {

// The match is exact and case-sensitive; other text, the empty one included, gives nullopt.
std::optional<TactileLayout> parse_tactile_layout(std::string_view text) {
  if (text == "current") return TactileLayout::Current;
  if (text == "legacy") return TactileLayout::Legacy;
  if (text == "corrupt") return TactileLayout::Corrupt;
  return std::nullopt;
}

std::optional<TactilePattern> parse_tactile_pattern(std::string_view text) {
  if (text == "live") return TactilePattern::Live;
  if (text == "ramp") return TactilePattern::Ramp;
  return std::nullopt;
}

}  // namespace zarn::sim
