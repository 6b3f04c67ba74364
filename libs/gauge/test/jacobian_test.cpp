/*
 * Compares the sparse derivatives that coil_jacobian gives for a finger's coil pose with numeric
 * differences, then pins exact values, variable indices and entry counts for chosen fingers. The
 * difference test lays the model parameters and the hand angles out in one vector, and coil turns
 * such a vector back into a pose, so a single variable can be nudged and its effect measured.
 * as_map turns the entry lists into lookups by variable index for that comparison.
 */
#include "zarn/gauge/algo/jacobian.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "support.hpp"

namespace zarn::gauge {
namespace jacobian_test {  // its own names in the unity unit it shares
namespace {

// The caller's variable vector of these tests: the 61 model parameters, then the 21 hand angles.
constexpr std::size_t kAngleBase = kNumParams;
// 61 + 21 = 82 variables; the difference test nudges each of them for each finger.
constexpr std::size_t kVars = kNumParams + kHandAngles;

// Rebuilds the model from the first 61 entries and cuts the angles of finger f out of the tail, so
// a nudge of x[v] reaches the pose whichever part v lies in.
Pose coil(const std::vector<double>& x, const HandModel& tmpl, std::size_t f) {
  const HandModel m = HandModel::from_vec(tmpl, std::span(x).first(kNumParams));
  return finger_fk_root(m, f, std::span(x).subspan(kAngleBase + finger_angle_offset(f), finger_joint_count(f)))
      .frames[5];
}

std::map<std::size_t, Vec3> as_map(const SparseJacobian& j) {
  std::map<std::size_t, Vec3> out;
  for (const SparseEntry& e : j) {
    // emplace refuses a repeated index, so two entries for one variable fail here instead of one
    // hiding the other.
    EXPECT_TRUE(out.emplace(e.index, e.value).second) << "index " << e.index << " twice";
  }
  return out;
}

TEST(CoilJacobian, EveryEntryMatchesCentralDifferences) {
  std::mt19937 rng(11);
  const double h = 1e-6;
  for (int trial = 0; trial < 12; ++trial) {
    const HandModel m = test::random_model(rng);
    std::vector<double> x(kVars);
    const auto params = m.to_vec();
    std::copy(params.begin(), params.end(), x.begin());
    const auto angles = test::random_angles(rng);
    std::copy(angles.begin(), angles.end(), x.begin() + kAngleBase);

    for (std::size_t f = 0; f < kFingerCount; ++f) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " finger " << f);
      const CoilJacobian jac =
          coil_jacobian(m, f, finger_angles(angles, f), finger_param_offset(f), kAngleBase + finger_angle_offset(f));
      // Exact equality: the forward pass inside coil_jacobian has to match finger_fk_root bit for
      // bit, even after the parameters went through the vector.
      EXPECT_EQ(jac.fk.frames[5].position, coil(x, m, f).position);
      const auto dp = as_map(jac.d_position);
      const auto dr = as_map(jac.d_rotation);
      // Six root variables, eight finger parameters and the finger's angles move the coil: 18
      // entries, or 19 for the five-joint thumb. Only three root and three finger parameters turn
      // it, hence 6 below.
      EXPECT_EQ(dp.size(), 14 + finger_joint_count(f));
      EXPECT_EQ(dr.size(), 6 + finger_joint_count(f));
      // Every variable, also those without an entry (whose derivative must then vanish).
      for (std::size_t v = 0; v < kVars; ++v) {
        std::vector<double> up = x, down = x;
        up[v] += h;
        down[v] -= h;
        const Pose pu = coil(up, m, f), pd = coil(down, m, f);
        const Vec3 num_p = (pu.position - pd.position) / (2 * h);
        // The relative rotation is taken on the left, so its vector is expressed in the outer
        // frame, not in the coil's own; the analytic entries must follow the same convention.
        const Vec3 num_r = test::rotation_vector(pu.rotation * pd.rotation.transpose()) / (2 * h);
        const Vec3 ana_p = dp.contains(v) ? dp.at(v) : Vec3::Zero();
        const Vec3 ana_r = dr.contains(v) ? dr.at(v) : Vec3::Zero();
        // The bound grows with the derivative because an angle moves the coil in proportion to its
        // lever arm, while a rotation derivative needs no such scaling.
        EXPECT_LT((num_p - ana_p).norm(), 1e-5 * (1 + ana_p.norm())) << "position, variable " << v;
        EXPECT_LT((num_r - ana_r).norm(), 1e-7) << "rotation, variable " << v;
      }
    }
  }
}

TEST(CoilJacobian, RootEntriesAtZeroRootPose) {
  std::mt19937 rng(12);
  HandModel m = test::random_model(rng);
  m.emf_tx_pos.setZero();
  m.emf_tx_rpy.setZero();
  const auto a = test::random_angles(rng, 4);
  const CoilJacobian jac = coil_jacobian(m, 3, a, finger_param_offset(3), 100);
  EXPECT_EQ(jac.d_position[0].value, Vec3::UnitX());
  EXPECT_EQ(jac.d_position[1].value, Vec3::UnitY());
  EXPECT_EQ(jac.d_position[2].value, Vec3::UnitZ());
  // Rotation list: the four angles first, then the root angles.
  EXPECT_EQ(jac.d_rotation[4].index, 3u);
  EXPECT_EQ(jac.d_rotation[4].value, Vec3::UnitX());
  EXPECT_EQ(jac.d_rotation[5].value, Vec3::UnitY());
  EXPECT_EQ(jac.d_rotation[6].value, Vec3::UnitZ());
}

TEST(CoilJacobian, IndicesOfFingerTwo) {
  std::mt19937 rng(13);
  const HandModel m = test::random_model(rng);
  const auto a = test::random_angles(rng, 4);
  const CoilJacobian jac = coil_jacobian(m, 2, a, 28, 70);
  std::vector<std::size_t> pos, rot;
  for (const auto& e : jac.d_position) pos.push_back(e.index);
  for (const auto& e : jac.d_rotation) rot.push_back(e.index);
  // Each finger owns 11 parameters after the six of the root, so finger 2 starts at 6 + 2 * 11 =
  // 28. Its first eight affect position and its last three, 36 to 38, only rotation.
  EXPECT_EQ(pos, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 28, 29, 30, 31, 32, 33, 34, 35, 70, 71, 72, 73}));
  EXPECT_EQ(rot, (std::vector<std::size_t>{70, 71, 72, 73, 3, 4, 5, 36, 37, 38}));
  // pip and dip both turn about frame 2's x axis.
  EXPECT_EQ(jac.d_rotation[2].value, jac.d_rotation[3].value);
}

TEST(CoilJacobian, ThumbHasNineteenPositionEntries) {
  std::mt19937 rng(14);
  const CoilJacobian jac = coil_jacobian(test::random_model(rng), 0, test::random_angles(rng, 5), 6, 61);
  EXPECT_EQ(jac.d_position.size(), 19u);
  EXPECT_EQ(jac.d_rotation.size(), 11u);
}

}  // namespace
}  // namespace jacobian_test
}  // namespace zarn::gauge
