/*
 * Produces a fixed list of joint angle vectors for a hand model: a flat hand, a thumb pinch
 * against each of the other fingers, and a pose with the fingers bent at the knuckles. A vector
 * holds five thumb angles first, then four for each further finger. Each pinch starts from a rough
 * guess, which close_pinch refines in place before it is stored.
 */
#include "zarn/gauge/api/pose_angles.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <numbers>

#include "zarn/gauge/algo/joint_limits.hpp"
#include "zarn/gauge/algo/kinematics/fk.hpp"

namespace zarn::gauge {

void close_pinch(const HandModel& m, std::vector<double>& a, std::size_t target) {
  const JointLimits limits = default_joint_limits();
  // Maps the nine free angles to their places in the hand vector: 0 to 4 are the thumb's, 5 to 8
  // the target's. The target must therefore not be the thumb.
  std::array<std::size_t, 9> idx{};
  for (std::size_t k = 0; k < 5; ++k) idx[k] = k;
  for (std::size_t k = 0; k < 4; ++k) idx[5 + k] = finger_angle_offset(target) + k;
  const auto gap = [&](const std::vector<double>& v) {
    return Vec3(finger_frames_in_hand(m, 0, finger_angles(v, 0))[4].position -
                finger_frames_in_hand(m, target, finger_angles(v, target))[4].position);
  };
  for (int it = 0; it < 400; ++it) {
    const Vec3 g = gap(a);
    Eigen::Matrix<double, 3, 9> j;
    for (int k = 0; k < 9; ++k) {
      std::vector<double> u = a;
      u[idx[static_cast<std::size_t>(k)]] += 1e-6;
      j.col(k) = (gap(u) - g) / 1e-6;
    }
    // Damped least squares: only a 3x3 system is solved for nine unknowns, and the 1e-2 on the
    // diagonal keeps it solvable when the Jacobian loses rank.
    const Eigen::Matrix<double, 9, 1> step =
        -(j.transpose() * (j * j.transpose() + 1e-2 * Eigen::Matrix3d::Identity()).ldlt().solve(g));
    for (std::size_t k = 0; k < 9; ++k) {
      const std::size_t f = k < 5 ? 0 : target, jj = k < 5 ? k : k - 5;
      const JointLimit l = limits.fingers[f][jj];
      // Takes half the step, then stays 0.02 inside the limits, so a joint's range must span at
      // least 0.04 for the clamp to be valid.
      a[idx[k]] = std::clamp(a[idx[k]] + 0.5 * step[static_cast<Eigen::Index>(k)], l.lower + 0.02, l.upper - 0.02);
    }
  }
}

std::vector<std::vector<double>> pose_angles(const HandModel& m) {
  std::vector<std::vector<double>> out;
  out.push_back(std::vector<double>(kHandAngles, 0.0));  // flat hand
  for (std::size_t target = 1; target < kFingerCount; ++target) {
    std::vector<double> a = {0.3, 0.5, 0.5, 0.5, 0.3};
    for (std::size_t f = 1; f < kFingerCount; ++f) {
      const std::array<double, 4> b = f == target ? std::array<double, 4>{0.9, 0.0, 0.9, 0.5}
                                                  : std::array<double, 4>{0.3, 0.0, 0.4, 0.2};
      a.insert(a.end(), b.begin(), b.end());
    }
    close_pinch(m, a, target);
    out.push_back(a);
  }
  std::vector<double> table = {0.1, 0.3, 0.1, 0.3, 0.2};  // four fingers bent 90° at the knuckles
  for (int f = 0; f < 4; ++f) table.insert(table.end(), {std::numbers::pi / 2, 0.0, 0.0, 0.0});
  out.push_back(table);
  return out;
}

}  // namespace zarn::gauge
