#pragma once
// What the wearer does in the modes of the IMU-mount calibration: the joint angles and, where the mode sets it, the
// hand's orientation in the world, at time u (s) into the mode. Each mode is in a file of its own; the protocol's
// rests are longer than the calibration asks for (3.0 s before a finger's motion, 2.0 s before the palm's, 2.0 s
// after either), so that a recording started as the mode settles has them with margin.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>

#include "live/wearer.hpp"
#include "zarn/gauge/algo/geometry.hpp"

namespace zarn::sim::live {

using WorldRotation = std::array<double, 9>;  // row by row, right-hand form, z up

struct WearerStance {
  WearerAngles angles{};
  // The hand in the world; none: the forearm's slow turning of the other modes.
  std::optional<WorldRotation> hand;
  // The fingertips stay planted: each keeps the orientation it had in the world at the mode's start.
  bool planted = false;
};

inline gauge::Mat3 matrix_of_rows(const WorldRotation& r) {
  gauge::Mat3 m;
  for (int i = 0; i < 9; ++i) m(i / 3, i % 3) = r[static_cast<std::size_t>(i)];
  return m;
}
inline WorldRotation rows_of(const gauge::Mat3& m) {
  WorldRotation out{};
  for (int i = 0; i < 9; ++i) out[static_cast<std::size_t>(i)] = m(i / 3, i % 3);
  return out;
}

// 0 → 1 → 0 over each unit of x, smooth at both ends: one movement of the protocol there and back.
inline double there_and_back(double x) { return (1 - std::cos(2 * std::numbers::pi * x)) / 2; }

// The hand at rest for the protocol: every finger straight (the joints at zero, or just inside their limits), as
// the segment frames are defined, the long fingers a little apart.
inline constexpr WearerAngles kImuRestAngles = {
    0.00, 0.00, 0.00, 0.00, 0.00,   // thumb
    0.00, 0.12, 0.01, 0.01,         // index
    0.00, 0.00, 0.01, 0.01,         // middle
    0.00, -0.08, 0.01, 0.01,        // ring
    0.00, -0.18, 0.01, 0.01,        // pinky
};

// The hand's back up and the palm down: the axis about which the fingers turn sideways is vertical.
WorldRotation palm_down();

WearerStance imu_rest_stance();
// finger 0 the thumb; palm_side turns the hand on its side, the sideways axis horizontal.
WearerStance imu_finger_stance(std::size_t finger, bool palm_side, double u);
// one_axis: the hand turns about one axis only.
WearerStance imu_palm_stance(bool one_axis, double u);
WearerStance fidget_stance(std::uint64_t seed, double u);

}  // namespace zarn::sim::live
