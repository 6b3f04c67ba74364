#include <cmath>
#include <numbers>

#include "live/imu_mount_stance.hpp"
#include "live/noise.hpp"

namespace zarn::sim::live {

WearerStance fidget_stance(std::uint64_t seed, double u) {
  // Every joint swings a quarter radian about the rest pose and the hand 0.3 rad about each of its axes, each at its
  // own rate from 0.7 to 1.3 Hz and its own phase, so that neither a finger nor the palm is ever still for long.
  const auto swing = [&](std::uint64_t i, double amplitude) {
    const double hz = 1.0 + 0.3 * noise(seed, 0xF1D, i);
    const double phase = std::numbers::pi * noise(seed, 0xF1E, i);
    return amplitude * std::sin(2 * std::numbers::pi * hz * u + phase);
  };
  WearerStance s{kImuRestAngles, std::nullopt, false};
  for (std::size_t i = 0; i < s.angles.size(); ++i) s.angles[i] += swing(i, 0.25);
  const gauge::Vec3 rpy(swing(100, 0.3), swing(101, 0.3), swing(102, 0.3));
  s.hand = rows_of(matrix_of_rows(palm_down()) * gauge::rpy_to_matrix(rpy));
  return s;
}

}  // namespace zarn::sim::live
