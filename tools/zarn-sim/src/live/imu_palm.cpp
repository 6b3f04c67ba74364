#include <cmath>
#include <numbers>
#include <Eigen/Geometry>

#include "live/imu_mount_stance.hpp"
#include "zarn/gauge/algo/geometry.hpp"

namespace zarn::sim::live {
namespace {

// The protocol's times, s: rest, the turns, rest; then it repeats. Each turn goes one way and back, then the other
// way and back, 0.65 rad each way: 149° a turn, 894° in all (about the three axes in turn, twice, or six times
// about one), enough turning for the fit's pairs even when the simulator skips ticks on a loaded machine.
constexpr double kPalmLeadRest = 2.5, kPalmHalfTurn = 0.8, kPalmTurns = 6, kPalmTrailRest = 2.5;
constexpr double kPalmTurnTime = 2 * kPalmHalfTurn;
constexpr double kPalmTurnEnd = kPalmLeadRest + kPalmTurnTime * kPalmTurns;
constexpr double kPalmPeriod = kPalmTurnEnd + kPalmTrailRest;
constexpr double kPalmAmplitude = 0.65;

}  // namespace

WearerStance imu_palm_stance(bool one_axis, double u) {
  const double t = std::fmod(u, kPalmPeriod);
  gauge::Mat3 turn = gauge::Mat3::Identity();
  if (t >= kPalmLeadRest && t < kPalmTurnEnd) {
    const double x = (t - kPalmLeadRest) / kPalmHalfTurn;
    const double angle = (static_cast<int>(x) % 2 == 0 ? 1 : -1) * kPalmAmplitude * there_and_back(x);
    // Pitch (about the hand's x), roll (its y), twist (its z); one axis: the twist each time.
    const int axis = one_axis ? 2 : static_cast<int>(x / 2) % 3;
    turn = Eigen::AngleAxisd(angle, gauge::Mat3::Identity().col(axis)).toRotationMatrix();
  }
  return {kImuRestAngles, rows_of(matrix_of_rows(palm_down()) * turn), true};
}

}  // namespace zarn::sim::live
