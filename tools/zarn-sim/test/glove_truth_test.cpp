// What the simulated glove reports as its hand's truth agrees with its own wearer model and with its raw IMU
// samples, for both sides.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "live_sampling.hpp"
#include "payload_readers.hpp"
#include "zarn/gauge/algo/kinematics/chain.hpp"
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"
#include "zarn/gauge/api/urdf.hpp"
#include "zarn/sim/glove_truth.hpp"
#include "zarn/sim/wear_mode.hpp"

namespace zarn::sim::test {
namespace glove_truth_test {  // its own names in the unity unit it shares
namespace {

// The process id keeps test processes that run at the same time from overwriting each other's
// file.
std::filesystem::path temp_file(std::string_view name) {
  return std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()) + ".urdf");
}

// Builds the kinematic chains from the wearer's URDF, feeds them the reported joint angles and
// expects the reported coil poses, to within 1e-6 in position and in radians.
TEST(GloveTruth, CoilsAreTheWearerModelsForwardKinematicsOfTheAngles) {
  // The built-in hand opening and closing, and a hand of its own holding a pinch.
  const std::pair<std::uint64_t, std::string_view> wearers[] = {{0, "cycle"}, {23, "hold pinch_ring"}};
  for (const auto& [hand_seed, mode] : wearers) {
    for (Handedness hand : {Handedness::Right, Handedness::Left}) {
      SCOPED_TRACE(std::string(to_string(hand)) + " " + std::string(mode));
      const bool right = hand == Handedness::Right;
      const std::string urdf = wearer_hand_urdf(right, hand_seed);
      auto tree = gauge::read_urdf(urdf);
      ASSERT_TRUE(tree) << tree.error().message();
      EXPECT_EQ(tree->name, right ? "right_hand" : "left_hand");
      EXPECT_EQ(tree->root, "wrist");
      ASSERT_NE(tree->joint("emf_tx_base_fixed"), nullptr);

      auto tx_base = gauge::reroot_to_tx_base(urdf);
      ASSERT_TRUE(tx_base) << tx_base.error().message();
      const auto path = temp_file(right ? "wearer-right" : "wearer-left");
      // The loader takes a path, so the text goes through a file. The unnamed stream closes at the
      // end of this statement, which flushes the text before it is read. The file is removed
      // before the result is checked, so a failed load leaves nothing behind.
      std::ofstream(path) << *tx_base;
      auto chains = gauge::load_hand_chains(path);
      std::filesystem::remove(path);
      ASSERT_TRUE(chains) << chains.error().message();

      Identity id;
      id.type = DeviceType::Glove;
      id.hand = hand;
      // The model must get the same hand seed as the URDF above, or the two would describe
      // different hands.
      DeviceModel model(id, 1, 0, hand_seed);
      ASSERT_TRUE(model.wear(*parse_wear_mode(mode), true));
      for (double t : {1.0, 2.3, 3.7}) {
        // The truth is asked for in the device's clock: 2.3 s becomes 2,300,000 microseconds plus
        // the model's offset.
        const auto truth = model.glove_truth(static_cast<std::uint64_t>(t * 1e6) + model.clock_offset_us());
        ASSERT_TRUE(truth);
        std::size_t first = 0;
        for (std::size_t f = 0; f < 5; ++f) {
          // The angles lie in one flat list, five for finger 0 and four for each other finger, so
          // the fingers start at 0, 5, 9, 13 and 17.
          const std::size_t n = f == 0 ? 5 : 4;
          auto& chain = chains->fingers[f];
          gauge::chain_fk(chain, std::span(truth->joint_angles).subspan(first, n));
          first += n;
          const auto& coil = truth->coils[f];
          const Eigen::Vector3d want(coil.position[0], coil.position[1], coil.position[2]);
          EXPECT_LT((chain.end_pose.translation - want).norm(), 1e-6) << "finger " << f << " at " << t;
          // The report stores a quaternion as x, y, z, w, while Eigen's constructor takes w first.
          const Eigen::Quaterniond q(coil.orientation[3], coil.orientation[0], coil.orientation[1], coil.orientation[2]);
          // The angular distance treats q and -q as the same rotation, so the sign of the reported
          // quaternion does not matter.
          EXPECT_LT(chain.end_pose.rotation.angularDistance(q), 1e-6) << "finger " << f << " at " << t;
        }
      }
    }
  }
}

TEST(GloveTruth, RawImuSamplesFeelGravityInTheTruthsOrientation) {
  for (Handedness hand : {Handedness::Right, Handedness::Left}) {
    SCOPED_TRACE(to_string(hand));
    const DeviceModel model = model_of(DeviceType::Glove, hand);
    // Each path is paired with its sensor's index in the truth's orientation list.
    const std::pair<std::string_view, std::size_t> sensors[] = {{"imu_raw/palm", 0}, {"imu_raw/index", 2}};
    for (const auto& [path, sensor] : sensors) {
      SCOPED_TRACE(path);
      double widest_own = 0;
      for (const Bytes& sample : sweep(model, path, 4.0, 50)) {
        auto imu = read_imu(sample);
        ASSERT_TRUE(imu);
        // The sample's own timestamp is already in the device's clock, so no offset is added here.
        const auto truth = model.glove_truth(imu->header.timestamp_us);
        ASSERT_TRUE(truth);
        const auto& q = truth->imu_orientation[sensor];
        // The conjugate turns the upward world vector into the sensor's frame. It points up
        // because an accelerometer at rest reads the support against gravity.
        const Eigen::Vector3d gravity =
            Eigen::Quaterniond(q[3], q[0], q[1], q[2]).conjugate() * Eigen::Vector3d(0, 0, 9.80665);
        const Eigen::Vector3d a(imu->linear_acceleration[0], imu->linear_acceleration[1], imu->linear_acceleration[2]);
        // The palm stays where it is: gravity and the noise alone. A fingertip also feels its own acceleration.
        const double own = (a - gravity).norm();
        if (sensor == 0) {
          EXPECT_LT(own, 0.1);
        }
        EXPECT_LT(own, 3.0);
        widest_own = std::max(widest_own, own);
      }
      if (sensor != 0) {
        // Without this lower bound, a fingertip that reported gravity alone would pass the limits
        // above.
        EXPECT_GT(widest_own, 0.1) << "a moving fingertip feels more than gravity";
      }
    }
  }
}

TEST(GloveTruth, OnlyAGloveHasOne) {
  EXPECT_FALSE(model_of(DeviceType::Zh2).glove_truth(1'000'000));
}

}  // namespace
}  // namespace glove_truth_test
}  // namespace zarn::sim::test
