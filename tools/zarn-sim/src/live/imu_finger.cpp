#include <cmath>
#include <numbers>

#include "live/imu_mount_stance.hpp"

namespace zarn::sim::live {
namespace {

// The protocol's times, s: rest, flex and extend four times, rest, six sideways sweeps (toward the thumb and
// away by turns), rest; then it repeats. The rest between the motions is a second longer than a person needs:
// the calibration measures a rest by its sample count, and the simulator skips ticks on a loaded machine.
constexpr double kFingerLeadRest = 3.5, kFlexTime = 1.0, kFlexes = 4, kMidRest = 3.0, kSweepTime = 0.75, kSweeps = 6,
                 kFingerTrailRest = 2.5;
constexpr double kFlexStart = kFingerLeadRest, kFlexEnd = kFlexStart + kFlexTime * kFlexes;
constexpr double kSweepStart = kFlexEnd + kMidRest, kSweepEnd = kSweepStart + kSweepTime * kSweeps;
constexpr double kFingerPeriod = kSweepEnd + kFingerTrailRest;

// How far each flexion joint bends at the height of a flexion (radians, 90° at the fingertip for a long finger),
// and the sideways joint's swing. Positive abduction turns a long finger toward the thumb (the spread hand's
// index), and the thumb toward the fingers.
constexpr double kThumbFlex[3] = {0.30, 0.55, 0.55};  // cmc_flex, mcp, ip
constexpr double kFingerFlex[3] = {0.50, 0.65, 0.40};  // mcp_flex, pip, dip
constexpr double kSweep = 0.42;

WorldRotation on_its_side() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

}  // namespace

WearerStance imu_finger_stance(std::size_t finger, bool palm_side, double u) {
  WearerStance s{kImuRestAngles, palm_side ? on_its_side() : palm_down(), false};
  // The finger that moves is straight and in line, as its segment frame is defined.
  if (finger > 0) s.angles[5 + 4 * (finger - 1) + 1] = 0;
  const double t = std::fmod(u, kFingerPeriod);
  const bool thumb = finger == 0;
  const std::size_t first = thumb ? 0 : 5 + 4 * (finger - 1);
  if (t >= kFlexStart && t < kFlexEnd) {
    const double b = there_and_back((t - kFlexStart) / kFlexTime);
    const std::size_t joints[3] = {thumb ? 1u : first, thumb ? 3u : first + 2, thumb ? 4u : first + 3};
    for (std::size_t k = 0; k < 3; ++k) s.angles[joints[k]] += b * (thumb ? kThumbFlex[k] : kFingerFlex[k]);
  } else if (t >= kSweepStart && t < kSweepEnd) {
    const double x = (t - kSweepStart) / kSweepTime;
    const double toward = static_cast<int>(x) % 2 == 0 ? 1 : -1;
    s.angles[thumb ? 2 : first + 1] += toward * kSweep * there_and_back(x);
  }
  return s;
}

}  // namespace zarn::sim::live
