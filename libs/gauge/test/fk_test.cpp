/*
 * Checks the forward kinematics of a single finger, the slicing of the hand's angle vector and the
 * stateful wrapper with its Jacobian. The chain yields six frames: frame 0 sits at the finger's
 * base, frame 4 at the end of the last bone and frame 5 at the coil. Some tests compare with
 * positions worked out by hand, others with a second route to the same result, such as a hand with
 * its root at the origin or central differences. The wrapper keeps one chain per finger, and its
 * angles must be set before a pose or Jacobian is read.
 */
#include "zarn/gauge/algo/kinematics/fk.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "support.hpp"

namespace zarn::gauge {
namespace fk_test {  // its own names in the unity unit it shares
namespace {

// The worked example: root at zero, meta (10, 20, 0), bones 40, 30, 20, coil at (1, 2, 3).
HandModel example_model() {
  HandModel m;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    FingerModel& fm = m.finger(f);
    fm.meta_pos = {10, 20, 0};
    fm.bones = {40, 30, 20};
    fm.emf_rx_pos = {1, 2, 3};
  }
  return m;
}

void expect_near(const Vec3& got, const Vec3& want, double tol = 1e-12) {
  // Compares the length of the difference, so the tolerance is absolute and in the units of the
  // vectors.
  EXPECT_LT((got - want).norm(), tol) << "got " << got.transpose() << " want " << want.transpose();
}

TEST(FingerFk, ZeroAnglesLieOnTheBoneLine) {
  const HandModel m = example_model();
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    SCOPED_TRACE(f);
    const std::vector<double> zero(finger_joint_count(f), 0.0);
    const FingerFk fk = finger_fk_root(m, f, zero);
    EXPECT_EQ(fk.joint_count, finger_joint_count(f));
    // Frames 0 and 1 share the base point, and then each bone moves the chain down z: -40, -40 -
    // 30 = -70, -70 - 20 = -90.
    const double z[] = {0, 0, -40, -70, -90};
    for (int k = 0; k < 5; ++k) {
      expect_near(fk.frames[k].position, {10, 20, z[k]});
      EXPECT_TRUE(fk.frames[k].rotation.isIdentity());
    }
    expect_near(fk.frames[4].position, {10, 20, -90});
    // The coil offset (1, 2, 3) is added to the bone end (10, 20, -90).
    expect_near(fk.frames[5].position, {11, 22, -87});
  }
}

TEST(FingerFk, McpFlexionTurnsTowardsPlusY) {
  const FingerFk fk = finger_fk_root(example_model(), 1, std::vector<double>{0.3, 0, 0, 0});
  // Turning (0, 0, -40) by 0.3 rad about x gives about (0, 11.82, -38.21), so the joint lands near
  // (10, 31.82, -38.21).
  expect_near(fk.frames[2].position, {10, 20 + 40 * std::sin(0.3), -40 * std::cos(0.3)});
}

TEST(FingerFk, ThumbAbductionIsNotInFrameOne) {
  const HandModel m = example_model();
  const FingerFk rest = finger_fk_root(m, 0, std::vector<double>(5, 0.0));
  // Thumb angles come in the order rotation, flexion, abduction, so index 2 is the abduction.
  const FingerFk abd = finger_fk_root(m, 0, std::vector<double>{0, 0, 0.7, 0, 0});
  EXPECT_TRUE(abd.frames[1].rotation.isApprox(abd.frames[0].rotation));
  // From frame 2 on the abduction must show. The loose 1e-3 makes the check demand a real
  // difference and not mere rounding.
  for (int k = 2; k < 6; ++k) EXPECT_FALSE(abd.frames[k].rotation.isApprox(rest.frames[k].rotation, 1e-3));
  // cmc_abd turns about the y axis left after cmc_rot and cmc_flex.
  EXPECT_TRUE(abd.frames[2].rotation.isApprox(rot_y(0.7)));
}

TEST(FingerFk, ExtraAnglesAreIgnored) {
  std::mt19937 rng(4);
  const HandModel m = test::random_model(rng);
  // Eight angles are more than the thumb's five or the other fingers' four, so each finger gets a
  // surplus.
  const std::vector<double> a = test::random_angles(rng, 8);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const FingerFk exact = finger_fk_root(m, f, std::span(a).first(finger_joint_count(f)));
    const FingerFk more = finger_fk_root(m, f, a);
    // Exact equality is right here, because the same leading angles go through the same
    // arithmetic.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(exact.frames[k].position, more.frames[k].position);
  }
}

TEST(FingerFk, JointAxesAndPointsFollowTheChain) {
  std::mt19937 rng(5);
  const HandModel m = test::random_model(rng);
  // Five angles serve both fingers below; the four-joint finger ignores the last one.
  const std::vector<double> a = test::random_angles(rng, 5);
  const FingerFk four = finger_fk_root(m, 2, a);
  const Mat3 rb = rpy_to_matrix(m.emf_tx_rpy);
  expect_near(four.joint_axes[0], rb * Vec3::UnitX());
  // An axis carries the root rotation and the turns of the joints before it, but not its own. The
  // second joint turns about y after the first has turned about x.
  expect_near(four.joint_axes[1], rb * rot_x(a[0]) * Vec3::UnitY());
  // The joint turns about its frame's own x axis, and a turn about x leaves that axis where it is.
  expect_near(four.joint_axes[2], four.frames[2].rotation * Vec3::UnitX());
  expect_near(four.joint_points[3], four.frames[3].position);
  // A four-joint finger leaves the fifth slot at zero; the thumb fills all five, so its axes below
  // all have length 1.
  EXPECT_EQ(four.joint_axes[4], Vec3::Zero());
  const FingerFk thumb = finger_fk_root(m, 0, a);
  expect_near(thumb.joint_axes[0], rb * Vec3::UnitZ());
  // The thumb's first three joints turn about z, x and y in that order, so its third axis carries
  // two earlier turns.
  expect_near(thumb.joint_axes[2], rb * rot_z(a[0]) * rot_x(a[1]) * Vec3::UnitY());
  for (const Vec3& axis : thumb.joint_axes) EXPECT_NEAR(axis.norm(), 1.0, 1e-12);
}

TEST(FingerFramesInHand, MatchTheIdentityRootChain) {
  std::mt19937 rng(6);
  for (int trial = 0; trial < 20; ++trial) {
    HandModel m = test::random_model(rng);
    // The copy differs from m in the root pose alone, so its root chain must give the frames that
    // the in-hand function returns for m.
    HandModel at_origin = m;
    at_origin.emf_tx_pos.setZero();
    at_origin.emf_tx_rpy.setZero();
    const std::vector<double> a = test::random_angles(rng);
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      const auto in_hand = finger_frames_in_hand(m, f, finger_angles(a, f));
      const auto ref = finger_fk_root(at_origin, f, finger_angles(a, f)).frames;
      for (int k = 0; k < 6; ++k) {
        expect_near(in_hand[k].position, ref[k].position, 1e-10);
        EXPECT_TRUE(in_hand[k].rotation.isApprox(ref[k].rotation, 1e-12));
      }
    }
  }
}

TEST(FingerAngles, SlicesTheHandVector) {
  std::vector<double> a(kHandAngles);
  // Each value is its own index, so the first element of a slice shows where the slice starts.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<double>(i);
  // Running sums of the joint counts: 5 for the thumb, then 4 for each finger, ending at 17 + 4 =
  // 21.
  const std::size_t first[] = {0, 5, 9, 13, 17};
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const auto s = finger_angles(a, f);
    EXPECT_EQ(s.size(), finger_joint_count(f));
    EXPECT_EQ(s.front(), static_cast<double>(first[f]));
  }
}

TEST(HandModelFk, SlotsKeepTheLastChainOfEachFinger) {
  std::mt19937 rng(7);
  const HandModel m = test::random_model(rng);
  HandModelFk fk(m);
  const auto a = test::random_angles(rng, 5);
  const auto b = test::random_angles(rng, 5);
  fk.set_angles(1, a);
  fk.set_angles(2, a);
  // Setting finger 1 again must replace its chain and leave finger 2 on the angles in a.
  fk.set_angles(1, b);
  EXPECT_EQ(fk.end_pose(1).position, finger_fk_root(m, 1, b).frames[5].position);
  EXPECT_EQ(fk.end_pose(2).position, finger_fk_root(m, 2, a).frames[5].position);
}

TEST(HandModelFk, RootJacobianMatchesCentralDifferences) {
  std::mt19937 rng(8);
  const double h = 1e-6;
  for (int trial = 0; trial < 10; ++trial) {
    HandModelFk fk(test::random_model(rng));
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      std::vector<double> a = test::random_angles(rng, finger_joint_count(f));
      fk.set_angles(f, a);
      // The Jacobian is taken into a value of its own before the loop, which overwrites this
      // finger's stored chain with the shifted angles.
      const RootJacobian jac = fk.root_jacobian(f);
      for (std::size_t j = 0; j < kMaxFingerJoints; ++j) {
        Vec3 dp = Vec3::Zero(), dw = Vec3::Zero();
        // Columns past the finger's joint count keep dp and dw at zero, so the fifth column of a
        // four-joint finger must be zero.
        if (j < a.size()) {
          std::vector<double> up = a, down = a;
          up[j] += h;
          down[j] -= h;
          fk.set_angles(f, up);
          const Pose pu = fk.end_pose(f);
          fk.set_angles(f, down);
          const Pose pd = fk.end_pose(f);
          dp = (pu.position - pd.position) / (2 * h);
          // Up times down transposed is the small turn between the two poses, expressed in the
          // root frame. Its rotation vector divided by 2h is the angular velocity per unit of
          // joint speed.
          dw = test::rotation_vector(pu.rotation * pd.rotation.transpose()) / (2 * h);
        }
        const auto col = static_cast<Eigen::Index>(j);
        // Rows 0 to 2 hold the linear part and rows 3 to 5 the angular part.
        expect_near(jac.block<3, 1>(0, col), dp, 1e-6);
        expect_near(jac.block<3, 1>(3, col), dw, 1e-8);
      }
    }
  }
}

TEST(FingerFkDeathTest, ContractViolationsStop) {
  const HandModel m = example_model();
  const std::vector<double> four(4, 0.0), three(3, 0.0);
  EXPECT_DEATH(finger_fk_root(m, 0, four), "thumb FK requires 5 DOF");
  EXPECT_DEATH(finger_fk_root(m, 3, three), "four-finger FK requires 4 DOF");
  // Valid indices end at 4, so 5 is the first one out of range.
  EXPECT_DEATH(finger_fk_root(m, 5, four), "index out of range");
  // A new wrapper holds no chain yet, so both reads below must stop and not return a default pose.
  HandModelFk fk(m);
  EXPECT_DEATH((void)fk.end_pose(1), "set_angles must be called before end_pose");
  EXPECT_DEATH((void)fk.root_jacobian(1), "set_angles must be called before root_jacobian");
}

}  // namespace
}  // namespace fk_test
}  // namespace zarn::gauge
