#pragma once
// Synthetic calibration sessions: the six guided poses of a known hand, recorded with noise.

#include <Eigen/Dense>
#include <cmath>
#include <numbers>
#include <random>

#include "support.hpp"
#include "zarn/gauge/algo/skeleton.hpp"
#include "zarn/gauge/api/calibrate.hpp"

namespace zarn::gauge::test {

// The built-in skeleton with every fitted parameter moved a little (meta_pos x and z are held by
// the calibration, so they stay).
inline HandModel true_hand(std::mt19937& rng) {
  HandModel m = *parse_skeleton_json(builtin_skeleton(false));
  m.emf_tx_pos += random_vec(rng, -4, 4);
  m.emf_tx_rpy += random_vec(rng, -0.04, 0.04);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    FingerModel& fm = m.finger(f);
    fm.bones.proximal += uniform(rng, -1.5, 1.5);
    fm.bones.middle += uniform(rng, -1.5, 1.5);
    fm.bones.distal += uniform(rng, -1.5, 1.5);
    fm.emf_rx_pos += random_vec(rng, -0.8, 0.8);
    fm.emf_rx_rpy += random_vec(rng, -0.02, 0.02);
  }
  return m;
}

// A pinch: thumb and target finger angles within the joint limits that bring the two fingertips
// together (damped Gauss-Newton over the nine angles, clamped into the limits).
inline void close_pinch(const HandModel& m, std::vector<double>& a, std::size_t target) {
  const JointLimits limits = default_joint_limits();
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
      u[idx[k]] += 1e-6;
      j.col(k) = (gap(u) - g) / 1e-6;
    }
    const Eigen::Matrix<double, 9, 1> step =
        -(j.transpose() * (j * j.transpose() + 1e-2 * Eigen::Matrix3d::Identity()).ldlt().solve(g));
    for (int k = 0; k < 9; ++k) {
      const std::size_t f = k < 5 ? 0 : target, jj = k < 5 ? static_cast<std::size_t>(k) : static_cast<std::size_t>(k - 5);
      const JointLimit l = limits.fingers[f][jj];
      a[idx[k]] = std::clamp(a[idx[k]] + 0.5 * step[k], l.lower + 0.02, l.upper - 0.02);
    }
  }
}

// The 21 angles of each guided pose, in the calibration's pose order.
inline std::vector<std::vector<double>> pose_angles(const HandModel& m) {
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
  std::vector<double> table = {0.1, 0.3, 0.1, 0.3, 0.2};
  for (int f = 0; f < 4; ++f) table.insert(table.end(), {std::numbers::pi / 2, 0.0, 0.0, 0.0});
  out.push_back(table);
  return out;
}

// `frames` noisy recordings of each pose (positions in metres, unit quaternions x, y, z, w).
inline CalibrationObservations record(const HandModel& m, std::mt19937& rng, int frames, double pos_noise_mm,
                                      double rot_noise_rad, bool as_left = false) {
  CalibrationObservations obs;
  const auto names = required_poses();
  const auto angles = pose_angles(m);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (std::size_t k = 0; k < names.size(); ++k) {
    auto& list = obs[names[k].first];
    for (int i = 0; i < frames; ++i) {
      CalibrationFrame frame;
      for (std::size_t f = 0; f < kFingerCount; ++f) {
        Pose coil = finger_fk_root(m, f, finger_angles(angles[k], f)).frames[5];
        coil.position += Vec3(noise(rng), noise(rng), noise(rng)) * pos_noise_mm;
        const Vec3 w = Vec3(noise(rng), noise(rng), noise(rng)) * rot_noise_rad;
        coil.rotation = Eigen::AngleAxisd(w.norm(), w.norm() > 0 ? w.normalized() : Vec3::UnitX()) * coil.rotation;
        if (as_left) {
          const Mat3 s = Vec3(1, -1, 1).asDiagonal();
          coil.position.y() = -coil.position.y();
          coil.rotation = s * coil.rotation * s;
        }
        const Eigen::Quaterniond q(coil.rotation);
        CalibrationSample sample;
        sample.target.quaternion = {float(q.x()), float(q.y()), float(q.z()), float(q.w())};
        sample.target.position = {float(coil.position.x() / 1000), float(coil.position.y() / 1000),
                                  float(coil.position.z() / 1000)};
        frame.fingers.push_back(sample);
      }
      list.push_back(frame);
    }
  }
  return obs;
}

}  // namespace zarn::gauge::test
