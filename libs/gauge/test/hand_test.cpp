#include "zarn/gauge/algo/hand.hpp"

#include <gtest/gtest.h>

#include <numbers>
#include <random>

#include "support.hpp"
#include "zarn/gauge/algo/geometry.hpp"
#include "zarn/gauge/algo/skeleton.hpp"

namespace zarn::gauge {
namespace hand_test {  // its own names in the unity unit it shares
namespace {

using test::random_model;

TEST(Geometry, RpyMatrixIsZYXProduct) {
  std::mt19937 rng(1);
  for (int i = 0; i < 50; ++i) {
    const Vec3 rpy = test::random_vec(rng, -3, 3);
    const Mat3 want = rot_z(rpy.z()) * rot_y(rpy.y()) * rot_x(rpy.x());
    EXPECT_TRUE(rpy_to_matrix(rpy).isApprox(want, 1e-14));
    // Away from pitch +-pi/2 the triple comes back (pitch in (-pi/2, pi/2)).
    const Vec3 tame(rpy.x(), rpy.y() / 2, rpy.z());
    EXPECT_TRUE(matrix_to_rpy(rpy_to_matrix(tame)).isApprox(tame, 1e-12));
  }
  // Rx maps -z to (0, sin a, -cos a).
  EXPECT_TRUE((rot_x(0.3) * Vec3(0, 0, -1)).isApprox(Vec3(0, std::sin(0.3), -std::cos(0.3))));
}

TEST(Geometry, RpyAtGimbalLock) {
  // Pitch exactly +-pi/2: yaw is folded into roll.
  for (double pitch : {std::numbers::pi / 2, -std::numbers::pi / 2}) {
    const Mat3 r = rpy_to_matrix({0.4, pitch, 0.0});
    Mat3 m = r;
    m(2, 0) = pitch > 0 ? -1.0 : 1.0;  // pin the branch against rounding
    const Vec3 rpy = matrix_to_rpy(m);
    EXPECT_DOUBLE_EQ(rpy.y(), pitch);
    EXPECT_EQ(rpy.z(), 0.0);
    EXPECT_TRUE(rpy_to_matrix(rpy).isApprox(r, 1e-12));
  }
}

TEST(Geometry, PoseInverse) {
  // The built-in emfBase.
  const PoseRpy base = pose_inverse({0, -30, -45}, {0, 0, 0});
  EXPECT_EQ(base.pos, Vec3(0, 30, 45));
  EXPECT_EQ(base.rpy, Vec3(0, 0, 0));

  std::mt19937 rng(2);
  for (int i = 0; i < 50; ++i) {
    const Vec3 pos = test::random_vec(rng, -100, 100);
    const Vec3 rpy = test::random_vec(rng, -1.5, 1.5);
    const PoseRpy inv = pose_inverse(pos, rpy);
    const Pose fwd{rpy_to_matrix(rpy), pos};
    const Pose back{rpy_to_matrix(inv.rpy), inv.pos};
    const Pose id = back * fwd;
    EXPECT_TRUE(id.rotation.isApprox(Mat3::Identity(), 1e-12));
    EXPECT_LT(id.position.norm(), 1e-11);
  }
}

TEST(HandModel, ParameterVectorLayout) {
  HandModel m;
  m.emf_tx_pos = {1, 2, 3};
  m.emf_tx_rpy = {4, 5, 6};
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const double b = 100.0 * static_cast<double>(f + 1);
    FingerModel& fm = m.finger(f);
    fm.meta_pos = {b + 0, -1, b + 1};
    fm.bones = {b + 2, b + 3, b + 4};
    fm.emf_rx_pos = {b + 5, b + 6, b + 7};
    fm.emf_rx_rpy = {b + 8, b + 9, b + 10};
  }
  const auto v = m.to_vec();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v[i], i + 1);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    EXPECT_EQ(finger_param_offset(f), 6 + 11 * f);
    for (std::size_t k = 0; k < 11; ++k) EXPECT_EQ(v[finger_param_offset(f) + k], 100.0 * (f + 1) + k);
  }
}

TEST(HandModel, FromVecRebuildsAndTakesMetaYFromTemplate) {
  std::mt19937 rng(3);
  const HandModel m = random_model(rng);
  const auto v = m.to_vec();
  EXPECT_EQ(HandModel::from_vec(m, v), m);

  // Value 7 is the thumb's meta_pos z and nothing else.
  auto w = v;
  w[7] += 1.5;
  HandModel want = m;
  want.thumb.meta_pos.z() += 1.5;
  EXPECT_EQ(HandModel::from_vec(m, w), want);

  // No value reaches meta_pos y: it comes from the template whatever the vector says.
  HandModel tmpl = random_model(rng);
  const HandModel rebuilt = HandModel::from_vec(tmpl, v);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    EXPECT_EQ(rebuilt.finger(f).meta_pos.y(), tmpl.finger(f).meta_pos.y());
    EXPECT_EQ(rebuilt.finger(f).meta_pos.x(), m.finger(f).meta_pos.x());
  }
}

TEST(HandModelDeathTest, ContractViolationsStop) {
  const HandModel m;
  const std::vector<double> short_vec(60, 0.0);
  EXPECT_DEATH(HandModel::from_vec(m, short_vec), "expects 61 parameters");
  EXPECT_DEATH((void)m.finger(5), "finger index out of range");
}

}  // namespace
}  // namespace hand_test
}  // namespace zarn::gauge
