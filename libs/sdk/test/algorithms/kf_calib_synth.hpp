#pragma once
// Synthetic recordings for the IMU-mount calibration: a finger IMU on a known mounting that follows the protocol
// (or fails to), and a turning receiver or palm whose EMF orientations and IMU rates come from one integrated
// rotation. Noise is seeded, so every recording is the same on every run.

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <numbers>
#include <ostream>
#include <random>
#include <vector>

#include "algorithms/kf_calib.hpp"

namespace zarn::sdk::algorithms {

// For readable failures.
inline void PrintTo(const ImuMountError& e, std::ostream* os) { *os << to_string(e); }

}  // namespace zarn::sdk::algorithms

namespace zarn::sdk::algorithms::test {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

inline constexpr double kPi = std::numbers::pi;
inline constexpr double kDegree = kPi / 180;

inline Mat3 to_mat(const MountMat3& m) {
  return Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(m.data());
}
inline MountMat3 to_rows(const Mat3& m) {
  MountMat3 out;
  Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(out.data()) = m;
  return out;
}
inline Vec3 to_vec(const MountVec3& v) { return {v[0], v[1], v[2]}; }
inline MountVec3 to_arr(const Vec3& v) { return {v.x(), v.y(), v.z()}; }
inline Mat3 rot(const Vec3& axis, double angle) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}
inline Mat3 exp_map(const Vec3& w) { return w.norm() < 1e-15 ? Mat3::Identity() : rot(w, w.norm()); }
// The angle between two rotations, in degrees.
inline double angle_deg(const Mat3& a, const Mat3& b) { return Eigen::AngleAxisd(a * b.transpose()).angle() / kDegree; }

class Noise {
 public:
  explicit Noise(unsigned seed) : rng_(seed) {}
  // Uniform with the given standard deviation (mt19937 is the same everywhere; its distributions are not).
  double operator()(double sigma) {
    return (static_cast<double>(rng_()) / 4294967295.0 - 0.5) * std::sqrt(12.0) * sigma;
  }
  Vec3 vec(double sigma) { return {(*this)(sigma), (*this)(sigma), (*this)(sigma)}; }

 private:
  std::mt19937 rng_;
};

// A finger IMU whose mounting in the distal segment is r_dh_imu: the flexion axis n is minus its third row, the
// abduction axis m (toward the thumb) minus its second, both in IMU coordinates.
class FingerSynth {
 public:
  Mat3 r_dh_imu;
  double dt = 0.01;
  Vec3 bias{0.01, -0.015, 0.006};
  double gyro_noise = 0.003;
  std::vector<ImuMountSample> samples;

  // grav_y: gravity's component along m at the start (the rest lies along n × m and n).
  explicit FingerSynth(const Mat3& mount, double grav_y = 0.8, unsigned seed = 3) : r_dh_imu(mount), noise_(seed) {
    const double rest = std::sqrt(1 - grav_y * grav_y);
    gravity_ = (grav_y * m() + rest * (0.8 * n().cross(m()) + 0.6 * n())) * 9.80665;
  }

  Vec3 n() const { return -r_dh_imu.row(2).transpose(); }
  Vec3 m() const { return -r_dh_imu.row(1).transpose(); }

  FingerSynth& rest(double seconds) {
    return run(seconds, [](double) { return Vec3::Zero(); });
  }
  // Flex to amplitude and back (a negative amplitude extends first).
  FingerSynth& flex(double amplitude_deg, double seconds = 1.5) {
    const double a = amplitude_deg * kDegree;
    return run(seconds, [=, this](double tau) { return Vec3(-a * kPi * std::sin(2 * kPi * tau) / seconds * n()); });
  }
  // Toward the thumb by the amplitude, past the middle to the other side, and back.
  FingerSynth& abduct(double amplitude_deg, double seconds = 1.5) {
    const double b = amplitude_deg * kDegree;
    return run(seconds, [=, this](double tau) { return Vec3(2 * kPi * b * std::cos(2 * kPi * tau) / seconds * m()); });
  }
  // A constant rate in IMU coordinates, for a number of samples.
  FingerSynth& turn(const Vec3& rate, std::size_t count) {
    return run(static_cast<double>(count) * dt, [=](double) { return rate; });
  }
  // The protocol, with the given rests before the flexion and the abduction.
  FingerSynth& protocol(double lead = 3.5) { return rest(lead).flex(60).rest(2).abduct(20).rest(2.5); }

  // Seconds of motion at rate(τ), τ in [0, 1) over the motion.
  FingerSynth& run(double seconds, const std::function<Vec3(double)>& rate) {
    const auto count = static_cast<std::size_t>(std::lround(seconds / dt));
    for (std::size_t i = 0; i < count; ++i) {
      const Vec3 w = rate((static_cast<double>(i) + 0.5) / static_cast<double>(count));
      ImuMountSample s;
      s.t = static_cast<double>(samples.size()) * dt + 100.0;  // any origin
      s.gyro = to_arr(w + bias + noise_.vec(gyro_noise));
      s.accel = to_arr(attitude_.transpose() * gravity_ + noise_.vec(0.02));
      samples.push_back(s);
      attitude_ = attitude_ * exp_map(w * dt);
    }
    return *this;
  }

 private:
  Noise noise_;
  Vec3 gravity_;
  Mat3 attitude_ = Mat3::Identity();  // the IMU against its start
};

// A body turning at rate(t) (in its own frame), sampled by an IMU at 200 Hz and by EMF frames at 50 Hz.
struct TurnSynth {
  static constexpr double kImuDt = 0.005;
  static constexpr std::size_t kPerFrame = 4;

  std::function<Vec3(double)> rate;
  double still_s = 2.0;  // at rest first, for the gyroscope bias; the EMF frames start after it
  Vec3 bias{0.02, -0.01, 0.015};
  double gyro_noise = 0.01;
  double emf_noise_deg = 0.05;
  unsigned seed = 11;

  // Three axes at a constant 2 rad/s, so that every frame pair in motion is accepted.
  static Vec3 three_axis(double t) {
    const double a = 2 * kPi * 0.2 * t, b = 0.8 * std::sin(2 * kPi * 0.13 * t);
    return 2.0 * Vec3(std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b));
  }
  static Vec3 one_axis(double t) { return Vec3(0.3, -0.5, 0.8).normalized() * (2.0 + 0.5 * std::sin(t)); }

  double imu_time(std::size_t i) const { return static_cast<double>(i) * kImuDt; }
  std::size_t first_frame_step() const { return static_cast<std::size_t>(std::lround(still_s / kImuDt)); }

  // The body's attitude at every IMU step, and the rate it turns at over each step (zero while still).
  void integrate(std::size_t steps, std::vector<Mat3>& attitude, std::vector<Vec3>& rates) const {
    Mat3 r = rot(Vec3(1, 2, 3), 0.7);
    for (std::size_t i = 0; i < steps; ++i) {
      attitude.push_back(r);
      const double t = imu_time(i);
      const Vec3 w = t < still_s ? Vec3::Zero() : rate(t + kImuDt / 2);
      rates.push_back(w);
      r = r * exp_map(w * kImuDt);
    }
  }

  // IMU samples for a gyroscope mounted with `imu_to_body` (body = imu_to_body · imu).
  std::vector<ImuMountSample> imu(const std::vector<Vec3>& rates, const Mat3& imu_to_body) const {
    Noise noise(seed);
    std::vector<ImuMountSample> out;
    for (std::size_t i = 0; i < rates.size(); ++i) {
      out.push_back(
          {imu_time(i), to_arr(imu_to_body.transpose() * rates[i] + bias + noise.vec(gyro_noise)), {0, 0, 9.80665}});
    }
    return out;
  }

  EmfOrientationSample emf(const Mat3& orientation, std::size_t step, Noise& noise) const {
    const Mat3 noisy = orientation * exp_map(noise.vec(emf_noise_deg * kDegree));
    const Eigen::Quaterniond q(noisy);
    return {{q.x(), q.y(), q.z(), q.w()}, imu_time(step), 1.0};
  }
};

}  // namespace zarn::sdk::algorithms::test
