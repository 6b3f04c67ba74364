#pragma once
// The rhythm every simulated hand moves to when nobody commands it: the whole hand opens and closes slowly,
// the fingers a little apart in phase; the seed sets the period and the phases.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

#include "live/noise.hpp"

namespace zarn::sim::live {

inline constexpr std::size_t kFingers = 5;  // thumb, index, middle, ring, pinky

struct MotionCycle {
  double period_s = 4.0;
  double phase[kFingers]{};

  explicit MotionCycle(std::uint64_t seed) {
    period_s = 3.5 + 1.0 * (0.5 + 0.5 * noise(seed, 0x70E710D));
    for (std::size_t f = 0; f < kFingers; ++f) phase[f] = 0.3 * static_cast<double>(f) + 0.1 * noise(seed, 0xF1, f);
  }

  // 0 open to 1 closed. The ends are held a little (a smoothstep of the cosine), so that a closed hand
  // rests closed for a moment.
  double closure(std::size_t finger, double t) const {
    const double x = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / period_s - phase[finger]);
    return x * x * (3 - 2 * x);
  }
};

}  // namespace zarn::sim::live
