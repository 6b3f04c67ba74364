#pragma once
// A synthetic finger for the online finger filter: a turning palm, a finger segment on Rz(θa)·Rx(90°)·Rz(Φ) in
// the palm's hand frame, IMUs on known mountings, gravity, and noisy gyroscopes. Samples come in filter steps.
//
// Gravity alone cannot tell the heading between the two IMUs, so the filter's first palm alignment (the shortest
// turn between the two gravity directions) is right only where the true relative rotation turns about a
// horizontal axis. The start is made so: the abduction is 0, gravity lies in the hand frame's x-z plane, and the
// finger IMU is turned on its segment about the flexion axis only.

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <numbers>
#include <random>

#include "algorithms/online_kf.hpp"

namespace zarn::sdk::algorithms::test {

struct ImuSample {
  std::array<double, 3> accel{};
  std::array<double, 3> gyro{};
};

class KfSynth {
 public:
  static constexpr double kGravity = 9.80665;
  static constexpr double kTwoPi = 2 * std::numbers::pi;

  // The finger IMU in the distal segment, and the palm IMU in the hand frame (its b_palm_emf).
  KfMat3 r_dh_imu = kf_rot_x(-std::numbers::pi / 2) * kf_rot_y(0.3);
  KfMat3 b_palm_emf = kf_rot_y(-0.25) * (KfMat3() << -1, 0, 0, 0, 0, 1, 0, 1, 0).finished();
  double gyro_noise = 0.003;  // rad/s
  double accel_noise = 0.02;  // m/s²
  double dt = 0.002;
  double palm_turn = 1.0;  // scales the palm's turning

  explicit KfSynth(unsigned seed = 5) : rng_(seed) {}

  double theta_a(double t) const { return 0.15 * std::sin(kTwoPi * 0.7 * t); }
  double phi(double t) const { return 1.2 + 1.0 * std::sin(kTwoPi * 0.5 * t - 1.2); }
  // With the default coupling θp = 1.5·θm.
  double theta_m(double t) const { return phi(t) / 3.25; }
  double theta_p(double t) const { return 1.5 * phi(t) / 3.25; }

  // The hand frame in the world (z up).
  KfMat3 hand_in_world(double t) const {
    const double k = palm_turn;
    return kf_rot_z(k * 0.8 * std::sin(kTwoPi * 0.17 * t)) * kf_rot_y(k * 0.4 * std::sin(kTwoPi * 0.23 * t + 1)) *
           kf_rot_x(k * 0.5 * std::sin(kTwoPi * 0.3 * t));
  }
  KfMat3 palm_imu_in_world(double t) const { return hand_in_world(t) * b_palm_emf; }
  KfMat3 segment_in_hand(double t) const { return kf_segment_rotation(theta_a(t), phi(t), 0, 0); }
  KfMat3 finger_imu_in_world(double t) const {
    return hand_in_world(t) * segment_in_hand(t) * r_dh_imu;
  }

  ImuSample palm(std::size_t k) { return sample([this](double t) { return palm_imu_in_world(t); }, k); }
  ImuSample finger(std::size_t k) { return sample([this](double t) { return finger_imu_in_world(t); }, k); }

  // The mountings the filter is told.
  void mount(OnlineFingerKf& kf) const {
    kf.r_dh_imu = r_dh_imu;
    kf.mount_from_params = true;
    kf.b_palm_emf = b_palm_emf;
    kf.has_b_palm_emf = true;
  }

 private:
  template <class Orientation>
  ImuSample sample(Orientation at, std::size_t k) {
    const double t = static_cast<double>(k) * dt;
    const KfMat3 now = at(t);
    const Eigen::AngleAxisd turn(KfMat3(now.transpose() * at(t + dt)));
    const KfVec3 w = turn.axis() * (turn.angle() / dt);
    const KfVec3 a = now.transpose() * KfVec3(0, 0, kGravity);
    ImuSample s;
    for (int i = 0; i < 3; ++i) {
      s.gyro[static_cast<std::size_t>(i)] = w[i] + gyro_noise * normal_(rng_);
      s.accel[static_cast<std::size_t>(i)] = a[i] + accel_noise * normal_(rng_);
    }
    return s;
  }

  std::mt19937 rng_;
  std::normal_distribution<double> normal_{0.0, 1.0};
};

// One degree in radians, and the accelerometer of an IMU at rest and level.
inline constexpr double kDeg = std::numbers::pi / 180;
inline constexpr std::array<double, 3> kLevel = {0, 0, 9.80665};

}  // namespace zarn::sdk::algorithms::test
