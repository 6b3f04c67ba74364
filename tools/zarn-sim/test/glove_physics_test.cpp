// The glove's data against a host's own EMF solver and against gravity: its frames solve back to where its
// coils are, and those coils move as the fingers of a hand do.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "live/emf_synth.hpp"
#include "payload_types.hpp"
#include "live_sampling.hpp"
#include "payload_readers.hpp"

namespace zarn::sim::test {
namespace glove_physics_test {  // its own names in the unity unit it shares
namespace {

struct SolvedPose {
  Eigen::Vector3d position;  // metres, solver frame; the dipole field leaves its sign open
  Eigen::Matrix3d rotation;
  double confidence = 0;
};

// A host's EMF solver on the legacy calibration path: the signed, feedback-normalised, calibrated coupling
// matrix of each channel; its Frobenius norm gives the range, its first right singular vector the direction,
// the ratio of its singular values to 2 : 1 : 1 the confidence.
std::vector<SolvedPose> solve_emf(const std::vector<EmfChannel>& cal, const std::vector<float>& data) {
  const std::size_t n = cal.size();
  std::vector<SolvedPose> out;
  if (data.size() < 18 * n + 6) return out;
  double tx_amp[3], tx_phase[3];
  for (std::size_t t = 0; t < 3; ++t) {
    tx_amp[t] = data[18 * n + t];
    tx_phase[t] = data[18 * n + 3 + t];
  }
  for (std::size_t c = 0; c < n; ++c) {
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r) {
      for (int t = 0; t < 3; ++t) {
        const std::size_t k = 3 * r + t;
        double w = std::fmod(data[18 * c + 9 + k] - tx_phase[t] - cal[c].fixed_phase[k], 2 * std::numbers::pi);
        if (w < 0) w += 2 * std::numbers::pi;
        const double sign = (w > std::numbers::pi / 2 && w < 3 * std::numbers::pi / 2) ? -1.0 : 1.0;
        m(r, t) = data[18 * c + k] / tx_amp[t] * sign * cal[c].rx_coef[r] * cal[0].tx_coef[t];
      }
    }
    const double range_mm = std::pow(m.norm(), -1.0 / 3.0);
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Vector3d sv = svd.singularValues();
    const double s = sv.sum() / 4;
    const double e = Eigen::Vector3d(sv[0] / s - 2, sv[1] / s - 1, sv[2] / s - 1).norm();
    Eigen::Matrix3d rot =
        (svd.matrixU() * Eigen::Vector3d(1, -1, -1).asDiagonal() * svd.matrixV().transpose()).transpose();
    if (rot.determinant() < 0) rot = rot * Eigen::Vector3d(1, 1, -1).asDiagonal();
    out.push_back({svd.matrixV().col(0) * range_mm / 1000.0, rot, std::max(0.0, 1 - e)});
  }
  return out;
}

// The host's glove handler then takes the solver's frame into the hand model's transmitter frame: the axes
// remapped, the rotation between two fixed quaternions, and for a right hand a half turn about z.
struct ModelPose {
  Eigen::Matrix3d rotation;
  Eigen::Vector3d position_mm;
};

ModelPose to_model_frame(const SolvedPose& p, bool right) {
  const Eigen::Quaterniond qa = Eigen::Quaterniond(-0.5, 0.5, 0.5, -0.5).normalized();
  const Eigen::Quaterniond qb = Eigen::Quaterniond(0, 0, 0.70710677, 0.70710677).normalized();
  Eigen::Vector3d pos(-p.position.x(), p.position.z(), p.position.y());
  Eigen::Quaterniond q = qb * Eigen::Quaterniond(p.rotation) * qa;
  if (right) {
    pos = Eigen::Vector3d(-pos.x(), -pos.y(), pos.z());
    q = Eigen::Quaterniond(q.w(), -q.x(), -q.y(), q.z());
  }
  return {q.toRotationMatrix(), pos * 1000.0};
}

TEST(LiveData, EmfFramesSolveBackToTheirCoilPoses) {
  const auto cal_bytes = wire::encode(live::emf_calibration(3));
  auto cal = read_emf_calibration(cal_bytes);
  ASSERT_TRUE(cal.has_value());
  for (bool right : {true, false}) {
    for (int k = 0; k < 20; ++k) {
      // Coils in all directions, 6 to 30 cm away, turned every way.
      std::array<ModelPose, 5> want;
      std::array<live::CoilPose, 5> coils;
      for (std::size_t f = 0; f < 5; ++f) {
        const double a = 0.3 * k + f, b = 0.7 * k - f;
        const Eigen::Vector3d dir(std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b));
        want[f].position_mm = (60.0 + 7.0 * (k + f)) * dir;
        want[f].rotation = Eigen::AngleAxisd(0.2 * k + f, Eigen::Vector3d(1, 2, 3 - f).normalized()).toRotationMatrix();
        Eigen::Map<Eigen::Vector3d>(coils[f].position_mm.data()) = want[f].position_mm;
        Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(coils[f].rotation.data()) = want[f].rotation;
      }
      const auto data = live::emf_raw_frame(live::emf_calibration(3), nullptr, coils, right, 3, static_cast<std::uint32_t>(k));
      const auto poses = solve_emf(*cal, data);
      ASSERT_EQ(poses.size(), 5u);
      for (std::size_t f = 0; f < 5; ++f) {
        const ModelPose back = to_model_frame(poses[f], right);
        const Eigen::Vector3d& p = want[f].position_mm;
        const double err = std::min((back.position_mm - p).norm(), (back.position_mm + p).norm());
        EXPECT_LT(err, 1.0) << "mm; k " << k << " finger " << f;
        const double turn = Eigen::AngleAxisd(back.rotation.transpose() * want[f].rotation).angle();
        EXPECT_LT(turn, 0.02) << "rad; k " << k << " finger " << f;
      }
    }
  }
}

TEST(LiveData, TheGlovesEmfFramesSolveToAMovingHand) {
  for (Handedness hand : {Handedness::Right, Handedness::Left}) {
    const DeviceModel model = model_of(DeviceType::Glove, hand);
    auto cal = read_emf_calibration(*model.sample("emf_calib_data", 0));
    ASSERT_TRUE(cal.has_value());
    ASSERT_EQ(cal->size(), 5u) << "one receiver per finger";

    // Over more than a whole open-and-close cycle.
    std::array<double, 5> nearest{1e9, 1e9, 1e9, 1e9, 1e9}, farthest{};
    for (const Bytes& sample : sweep(model, "emf_raw_data", 8.0, 25)) {
      auto raw = read_emf_raw(sample);
      ASSERT_TRUE(raw.has_value());
      ASSERT_EQ(raw->data.size(), 96u);
      const auto poses = solve_emf(*cal, raw->data);
      ASSERT_EQ(poses.size(), 5u);
      for (std::size_t f = 0; f < 5; ++f) {
        EXPECT_GT(poses[f].confidence, 0.95) << "a dipole field: singular values 2 : 1 : 1";
        const double d = poses[f].position.norm();
        EXPECT_GT(d, 0.03) << "finger " << f;
        EXPECT_LT(d, 0.25) << "finger " << f;
        nearest[f] = std::min(nearest[f], d);
        farthest[f] = std::max(farthest[f], d);
      }
    }
    // The fingers curl towards the transmitter on the back of the hand and stretch away from it.
    for (std::size_t f = 1; f < 5; ++f) EXPECT_GT(farthest[f] - nearest[f], 0.02) << "finger " << f;
  }
}

TEST(LiveData, TheGlovesImusFeelGravityAndTheTurningHand) {
  const DeviceModel model = model_of(DeviceType::Glove);
  for (std::string_view path : {"imu_raw/palm", "imu_raw/index"}) {
    SCOPED_TRACE(path);
    Eigen::Vector3d first_g = Eigen::Vector3d::Zero();
    double widest = 0;
    for (const Bytes& sample : sweep(model, path, 6.0, 50)) {
      auto imu = read_imu(sample);
      ASSERT_TRUE(imu.has_value());
      EXPECT_EQ(imu->orientation, (std::array<double, 4>{0, 0, 0, 1})) << "no estimate in a raw sample";
      EXPECT_EQ(imu->orientation_covariance[0], -1.0);
      const Eigen::Vector3d g(imu->linear_acceleration[0], imu->linear_acceleration[1], imu->linear_acceleration[2]);
      // A fingertip also feels its own acceleration (glove_truth_test holds it against the truth).
      EXPECT_NEAR(g.norm(), 9.80665, path == "imu_raw/palm" ? 0.15 : 3.0);
      const Eigen::Vector3d w(imu->angular_velocity[0], imu->angular_velocity[1], imu->angular_velocity[2]);
      EXPECT_LT(w.norm(), 5.0);
      if (first_g.isZero()) first_g = g;
      widest = std::max(widest, std::acos(std::clamp(first_g.normalized().dot(g.normalized()), -1.0, 1.0)));
    }
    EXPECT_GT(widest, 0.1) << "the hand turns, so gravity moves in the sensor's frame";
  }
}

}  // namespace
}  // namespace glove_physics_test
}  // namespace zarn::sim::test
