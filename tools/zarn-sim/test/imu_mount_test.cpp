// A glove's IMUs turned against their segments, and the mountings it reports: they take its own truth's IMU
// orientations onto its coils and its finger segments, on both sides, in the axes a mounting calibration gives.

#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "live_sampling.hpp"
#include "zarn/sim/glove_truth.hpp"

namespace zarn::sim::test {
namespace imu_mount_test {  // its own names in the unity unit it shares
namespace {

using Mat3 = Eigen::Matrix3d;

Mat3 matrix(const std::array<double, 9>& m) {
  Mat3 out;
  for (int i = 0; i < 9; ++i) out(i / 3, i % 3) = m[static_cast<std::size_t>(i)];
  return out;
}

Mat3 rotation(const std::array<double, 4>& xyzw) {
  return Eigen::Quaterniond(xyzw[3], xyzw[0], xyzw[1], xyzw[2]).toRotationMatrix();
}

DeviceModel glove(Handedness hand, std::uint64_t mount_seed) {
  Identity id;
  id.type = DeviceType::Glove;
  id.hand = hand;
  return DeviceModel(id, 1, mount_seed);
}

TEST(ImuMount, TrueMountingsTakeTheImusOntoCoilsAndSegments) {
  const Mat3 rx90 = (Mat3() << 1, 0, 0, 0, 0, -1, 0, 1, 0).finished();
  for (Handedness hand : {Handedness::Right, Handedness::Left}) {
    for (std::uint64_t seed : {0u, 7u}) {
      SCOPED_TRACE(std::string(to_string(hand)) + " seed " + std::to_string(seed));
      const DeviceModel model = glove(hand, seed);
      const auto mount = model.imu_mount_truth();
      ASSERT_TRUE(mount);
      for (std::size_t f = 0; f < 5; ++f) {
        const double angle = Eigen::AngleAxisd(matrix(mount->r_rx_imu[f])).angle() * 180 / std::numbers::pi;
        if (seed == 0) {
          EXPECT_NEAR(angle, 0, 1e-12);
        } else {
          EXPECT_GE(angle, 10 - 1e-9);
          EXPECT_LE(angle, 40 + 1e-9);
        }
      }
      int abducted = 0;
      for (double t : {0.4, 1.0, 2.3, 3.7}) {
        const auto truth = model.glove_truth(static_cast<std::uint64_t>(t * 1e6) + model.clock_offset_us());
        ASSERT_TRUE(truth);
        const Mat3 palm = rotation(truth->imu_orientation[0]);
        for (std::size_t f = 0; f < 5; ++f) {
          const Mat3 finger = rotation(truth->imu_orientation[f + 1]);
          // Transmitter frame: coil · r_rx_imu = b_palm_planted · palm⁻¹ · finger.
          const Mat3 via_coil = rotation(truth->coils[f].orientation) * matrix(mount->r_rx_imu[f]);
          const Mat3 via_palm = matrix(mount->b_palm_planted) * palm.transpose() * finger;
          EXPECT_LT((via_coil - via_palm).norm(), 1e-9) << "finger " << f << " at " << t;
        }
        // The middle finger never abducts: its segment is Rz(0)·Rx(90°)·Rz(Φ) in the hand frame, Φ closing the hand.
        const auto& q = truth->joint_angles;
        const double phi = (hand == Handedness::Right ? 1 : -1) * (q[9] + q[11] + q[12]);
        const Mat3 segment = rx90 * Eigen::AngleAxisd(phi, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        const Mat3 via_palm = matrix(mount->b_palm_emf) * palm.transpose() * rotation(truth->imu_orientation[3]);
        EXPECT_LT((segment * matrix(mount->r_dh_imu[2]) - via_palm).norm(), 1e-9) << "at " << t;
        // The index abducts, about its flexed proximal segment as the model does: the fusion reads the turn of its
        // flexion axis about the hand's z, positive toward the thumb, where the model's abduction is away from it.
        const Mat3 m = matrix(mount->b_palm_emf) * palm.transpose() * rotation(truth->imu_orientation[2]) *
                       matrix(mount->r_dh_imu[1]).transpose();
        EXPECT_NEAR(std::atan2(m(0, 2), -m(1, 2)), -std::atan(std::tan(q[6]) * std::cos(q[5])), 1e-9) << "at " << t;
        if (std::abs(q[6]) > 0.02) ++abducted;
      }
      EXPECT_GE(abducted, 2) << "times at which the index is turned sideways";
    }
  }
}

TEST(ImuMount, SeedZeroKeepsTheFramesAndAnotherSeedTurnsThem) {
  const DeviceModel plain = model_of(DeviceType::Glove);
  const DeviceModel zero = glove(Handedness::Right, 0);
  const DeviceModel turned = glove(Handedness::Right, 7);
  for (std::string_view path : {"imu_raw/palm", "imu_raw/thumb", "imu_raw/pinky", "emf_raw_data"}) {
    const auto a = sweep(plain, path, 0.5, 40);
    EXPECT_EQ(a, sweep(zero, path, 0.5, 40)) << path;
    if (path.starts_with("imu")) {
      EXPECT_NE(a, sweep(turned, path, 0.5, 40)) << path;
    } else {
      EXPECT_EQ(a, sweep(turned, path, 0.5, 40)) << path;  // the coils do not move with the IMUs
    }
  }
}

}  // namespace
}  // namespace imu_mount_test
}  // namespace zarn::sim::test
