/*
 * Computes a wearer's joint angles directly from the motion's name and the time, with no state
 * kept between calls. Each motion blends fixed poses by a factor that runs from 0 to 1 and back,
 * and set_thumb and set_finger place the results in the 21-angle array.
 */
#include "live/tactile_motions.hpp"

#include <cmath>
#include <numbers>

namespace zarn::sim::live {
namespace {

using Angles = std::array<double, 21>;
constexpr double kPi = std::numbers::pi;

// 0 to 1 and back over `period` seconds.
double swing(double t, double period) { return 0.5 - 0.5 * std::cos(2 * kPi * t / period); }

void set_thumb(Angles& a, double rot, double flex, double abd, double mcp, double ip) {
  a[0] = rot;
  a[1] = flex;
  a[2] = abd;
  a[3] = mcp;
  a[4] = ip;
}

// Long finger f (1 index ... 4 pinky).
void set_finger(Angles& a, std::size_t f, double mcp, double abd, double pip, double dip) {
  // The thumb takes five angles, so the index (f = 1) starts at 5 and the pinky (f = 4) fills 17
  // to 20.
  const std::size_t i = 1 + 4 * f;
  a[i] = mcp;
  a[i + 1] = abd;
  a[i + 2] = pip;
  a[i + 3] = dip;
}

// A relaxed hand's spread of the long fingers: the index toward the thumb, the pinky away.
constexpr double kRelaxedAbd[5] = {0, 0.10, 0.0, -0.06, -0.14};

}  // namespace

std::optional<Angles> tactile_motion_angles(std::string_view name, double t) {
  Angles a{};
  if (name == "four_finger_L_thumb_in") {
    // At t = 1.2 s the factor is 1 and the knuckles stand at 0.15 + 1.3 = 1.45 rad; at 2.4 s they
    // are back at 0.15.
    const double s = swing(t, 2.4);
    set_thumb(a, 0.45, 0.55, -0.35, 0.85 + 0.05 * s, 0.55);
    for (std::size_t f = 1; f < 5; ++f) set_finger(a, f, 0.15 + 1.3 * s, kRelaxedAbd[f], 0.10 + 0.10 * s, 0.08 + 0.06 * s);
    return a;
  }
  if (name == "claw_curl") {
    const double s = swing(t, 2.0);
    set_thumb(a, 0.25, 0.20 + 0.30 * s, 0.15, 0.20 + 0.70 * s, 0.15 + 0.90 * s);
    for (std::size_t f = 1; f < 5; ++f) set_finger(a, f, 0.20 + 0.45 * s, kRelaxedAbd[f], 0.20 + 1.25 * s, 0.15 + 1.10 * s);
    return a;
  }
  if (name == "abduction") {
    const double s = swing(t, 2.0);
    static constexpr double kSpread[5] = {0, 0.35, 0.06, -0.25, -0.40};
    set_thumb(a, 0.0, 0.05, -0.10 + 0.70 * s, 0.15, 0.10);
    for (std::size_t f = 1; f < 5; ++f) set_finger(a, f, 0.10, 0.02 * kRelaxedAbd[f] + kSpread[f] * s, 0.10, 0.06);
    return a;
  }
  if (name == "finger_to_palm") {
    // Five turns of 1.2 s, each a curl in and out of one finger; the others rest open.
    constexpr double kTurn = 1.2;
    const double turns = std::floor(t / kTurn);
    // fmod keeps the sign of its first operand, so negative times need the added 5: turn -1 gives
    // finger 4. Turn -5 gives 0 + 5, which the last modulo brings back to 0.
    const auto active = static_cast<std::size_t>(std::fmod(turns, 5.0) + (turns < 0 ? 5 : 0)) % 5;
    // The squared sine is zero at both ends of a turn, so the active finger changes without a
    // jump. At t = 3.0 s, turn 2 is half done and the middle finger is fully curled.
    const double b = std::pow(std::sin(kPi * (t / kTurn - turns)), 2);
    const double thumb = active == 0 ? b : 0;
    set_thumb(a, 0.10 + 0.30 * thumb, 0.05 + 0.60 * thumb, 0.30 - 0.60 * thumb, 0.10 + 0.95 * thumb, 0.05 + 0.90 * thumb);
    for (std::size_t f = 1; f < 5; ++f) {
      const double c = active == f ? b : 0;
      // The sideways spread fades as the finger curls, reaching zero at the full curl.
      set_finger(a, f, 0.08 + 1.25 * c, kRelaxedAbd[f] * (1 - c), 0.08 + 1.35 * c, 0.05 + 0.95 * c);
    }
    return a;
  }
  return std::nullopt;
}

}  // namespace zarn::sim::live
