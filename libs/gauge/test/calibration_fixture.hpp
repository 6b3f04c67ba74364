#pragma once
// Synthetic calibration sessions: the six guided poses of a known hand, recorded with noise.

#include <Eigen/Dense>
#include <cmath>
#include <random>

#include "support.hpp"
#include "zarn/gauge/algo/skeleton.hpp"
#include "zarn/gauge/api/calibrate.hpp"
#include "zarn/gauge/api/pose_angles.hpp"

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

// The poses' angles are gauge's own (pose_angles.hpp), so that the simulated wearer takes the same poses.
using gauge::close_pinch;
using gauge::pose_angles;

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
