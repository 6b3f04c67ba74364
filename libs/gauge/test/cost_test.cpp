/*
 * Checks the calibration cost and its analytic gradient, first as a whole against central
 * differences, then term by term against values worked out by hand. Observations are made by
 * running forward kinematics on a known hand, so the true answer is known in advance. The
 * optimiser's vector x holds the 61 model parameters first, then 21 joint angles for each pose in
 * list order, and the tests build x and the pose list together so that their lengths agree. The
 * last test checks that an unsupported pose name stops the process.
 */
#include "zarn/gauge/algo/cost.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "calibration_fixture.hpp"
#include "zarn/gauge/algo/calibration/parameters.hpp"

namespace zarn::gauge {
namespace cost_test {  // its own names in the unity unit it shares
namespace {

// Radians per degree, pi / 180; the joint angles and limits here are in radians.
constexpr double kDeg = 0.017453292519943295;

// Every term switched on, so the gradient check covers them all.
CostSigmas all_terms() {
  CostSigmas s;
  s.sigma_emf_base_ratio = 3.0;
  s.sigma_emf_base_abs = 4.0;
  s.sigma_emf_base_lateral = 5.0;
  s.sigma_emf_base_wrist = 6.0;
  s.sigma_emf_tx_rpy = 0.3;
  s.sigma_emf_tx_pos_x = 7.0;
  s.sigma_emf_tx_pitch = 0.2;
  s.sigma_mcp_x_zero = 2.5;
  return s;
}

CalibPose pose_from(const HandModel& m, std::string name, const std::vector<double>& angles) {
  CalibPose p;
  p.name = std::move(name);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    // Frame 5 is the coil frame at the end of the chain, so the observations are exact and free of
    // noise for the given model and angles.
    const Pose coil = finger_fk_root(m, f, finger_angles(angles, f)).frames[5];
    p.observations[f] = {coil.position, coil.rotation};
  }
  return p;
}

TEST(CostGradient, MatchesCentralDifferences) {
  std::mt19937 rng(61);
  const HandModel base = *parse_skeleton_json(builtin_skeleton(false));
  const JointLimits limits = default_joint_limits();
  const CostSigmas s = all_terms();
  // Observations of one hand, costed at another hand and other angles.
  const HandModel truth = test::true_hand(rng);
  const auto true_angles = test::pose_angles(truth);
  const char* names[] = {"palmFlat", "pinchLoop_index", "pinchLoop_middle", "pinchLoop_ring", "pinchLoop_pinky", "tableTop"};
  std::vector<CalibPose> poses;
  for (std::size_t k = 0; k < 6; ++k) poses.push_back(pose_from(truth, names[k], true_angles[k]));
  // Gives the palmFlat pose a reference of all zeros, so a reference angle term can take part in
  // the gradient as well.
  poses[0].theta_ref = std::vector<double>(kHandAngles, 0.0);

  // A second draw from the same generator gives a hand that differs from truth, so the residuals
  // and their derivatives are not zero.
  HandModel at = test::true_hand(rng);
  const auto p = at.to_vec();
  std::vector<double> x(p.begin(), p.end());
  for (std::size_t k = 0; k < 6; ++k) {
    // The offsets of up to 0.1 rad move the angles off the ones that made the observations. With
    // six poses x grows to 61 + 6 * 21 = 187 values.
    for (std::size_t i = 0; i < kHandAngles; ++i) x.push_back(true_angles[k][i] + test::uniform(rng, -0.1, 0.1));
  }
  // Some flexion joints below their lower limit, clear of the kink at the limit.
  x[pose_angle_offset(1) + 1] = limits.fingers[0][1].lower - 0.05;
  // Finger 2 starts at hand angle 9, so 9 + 2 is its joint 2, matching limits.fingers[2][2]. The
  // 0.03 rad margin is far larger than the difference step, so both probes stay on the same side
  // of the limit.
  x[pose_angle_offset(2) + 9 + 2] = limits.fingers[2][2].lower - 0.03;

  const CostAndGradient cg = cost_gradient(x, base, poses, s, limits);
  ASSERT_EQ(cg.gradient.size(), x.size());
  const double h = 1e-5;
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::vector<double> up = x, down = x;
    up[i] += h;
    down[i] -= h;
    const double num = (cost_gradient(up, base, poses, s, limits).cost - cost_gradient(down, base, poses, s, limits).cost) / (2 * h);
    // The tolerance is absolute for small slopes and relative for large ones: a slope of 0 allows
    // 0.002, a slope of 100 allows 0.202.
    EXPECT_NEAR(cg.gradient[i], num, 2e-3 * (1.0 + std::abs(num))) << "variable " << i << " (" << param_name(i) << ")";
  }
}

TEST(CostGradient, ZeroForAnExactFit) {
  std::mt19937 rng(62);
  const HandModel base = *parse_skeleton_json(builtin_skeleton(false));
  const JointLimits limits = default_joint_limits();
  // Angles inside the limits, observations that the model reproduces, a pose without own terms.
  std::vector<double> angles;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    // Staying 0.1 rad inside both limits keeps the hyperextension term at zero; it needs each
    // joint's range to be at least 0.2 rad wide.
    for (const JointLimit& l : limits.fingers[f]) angles.push_back(test::uniform(rng, l.lower + 0.1, l.upper - 0.1));
  }
  const std::vector<CalibPose> poses = {pose_from(base, "heldStill", angles)};
  const auto p = base.to_vec();
  std::vector<double> x(p.begin(), p.end());
  // The model part of x equals base and the angles are the ones behind the observations, so both
  // the priors and the coil residuals vanish.
  x.insert(x.end(), angles.begin(), angles.end());
  const CostAndGradient cg = cost_gradient(x, base, poses, CostSigmas{}, limits);
  EXPECT_LT(cg.cost, 1e-20);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(cg.gradient[i], 0.0, 1e-6) << i;
}

TEST(CostTerms, WorkedValues) {
  const HandModel base = *parse_skeleton_json(builtin_skeleton(false));
  const JointLimits limits = default_joint_limits();
  const CostSigmas s;
  std::vector<double> q(kHandAngles, 0.0);
  const std::vector<double> ref(kHandAngles, 0.0);
  const auto obs = pose_from(base, "palmFlat", q).observations;
  EXPECT_EQ(pose_cost(base, obs, q, std::span<const double>(ref), s).ref_sum, 0.0);
  // Hand angle 7 is joint 2 of finger 1, because the thumb takes angles 0 to 4. The other angles
  // stay on the reference, so this one alone makes up the sum.
  q[7] = 10 * kDeg;
  const PoseCost pc = pose_cost(base, obs, q, std::span<const double>(ref), s);
  // The sum comes back unweighted, so the test divides by the squared sigma itself. One joint 10
  // degrees off gives (10 / 10)^2 = 1.
  EXPECT_DOUBLE_EQ(pc.ref_sum / (s.sigma_theta_ref * s.sigma_theta_ref), 1.0);

  // Hyperextension: at the limit nothing, 5 degrees below it 1.0 with gradient -2/(5 deg).
  std::vector<double> h(kHandAngles, 0.5);
  h[5 + 2] = limits.fingers[1][2].lower;
  EXPECT_EQ(hyperextension_cost(h, limits, s.sigma_hyperext), 0.0);
  h[5 + 2] = limits.fingers[1][2].lower - 5 * kDeg;
  EXPECT_NEAR(hyperextension_cost(h, limits, s.sigma_hyperext), 1.0, 1e-12);
  // The gradient is a sparse list of hand angle index and slope, with an entry for a joint below
  // its limit, so one violation gives one pair.
  const auto g = hyperextension_gradient(h, limits, s.sigma_hyperext);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].first, 7u);
  EXPECT_NEAR(g[0].second, -22.918311805232928, 1e-9);
  // The thumb's cmc_flex counts; its abduction does not.
  h[2] = -3.0;
  EXPECT_NEAR(hyperextension_cost(h, limits, s.sigma_hyperext), 1.0, 1e-12);

  // The built-in finger coils sit at the centre of their box: no emf_rx_range cost.
  EXPECT_EQ(emf_rx_range_cost(base, s), 0.0);
  HandModel moved = base;
  moved.fingers[2].emf_rx_pos.y() = -3.0;
  // The unmoved model costs exactly zero, so the 1.0 is the charge for this single coordinate of
  // one coil.
  EXPECT_DOUBLE_EQ(emf_rx_range_cost(moved, s), 1.0);
}

TEST(CostTerms, OptionalPriorsAndSkeletonRatio) {
  std::mt19937 rng(63);
  const HandModel base = *parse_skeleton_json(builtin_skeleton(false));
  const JointLimits limits = default_joint_limits();
  const HandModel m = test::true_hand(rng);
  const auto p = m.to_vec();
  // With an empty pose list x holds the model parameters and no angles.
  const std::vector<double> x(p.begin(), p.end());
  const CostSigmas plain;
  const double c0 = cost_gradient(x, base, {}, plain, limits).cost;
  // A sigma that is zero, negative, NaN or infinite switches its optional prior off. The cost must
  // then equal the plain one to the last bit, so no stray NaN or tiny weight may enter the sum.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    CostSigmas s;
    s.sigma_emf_tx_pos_x = bad;
    s.sigma_emf_tx_pitch = bad;
    const CostAndGradient cg = cost_gradient(x, base, {}, s, limits);
    EXPECT_EQ(cg.cost, c0);
  }
  CostSigmas on;
  on.sigma_emf_tx_pos_x = 2.0;
  const double dx = m.emf_tx_pos.x() - base.emf_tx_pos.x();
  // Subtracting c0 leaves the prior alone, (dx / sigma)^2. With sigma 2, an offset of 3 would add
  // 9 / 4 = 2.25.
  EXPECT_NEAR(cost_gradient(x, base, {}, on, limits).cost - c0, dx * dx / 4.0, 1e-9);

  // The legacy flag adds exactly the ten meta_pos ratio residuals.
  HandModel wide = m;
  for (std::size_t f = 0; f < kFingerCount; ++f) wide.finger(f).meta_pos.x() += 3.0;
  const double with = skeleton_ratio_cost(wide, base, true, 0.075);
  const double without = skeleton_ratio_cost(wide, base, false, 0.075);
  double meta = 0;
  // The weight is 1 / sigma^2, about 177.8 for 0.075; the 1e-12 keeps the division finite if sigma
  // is zero.
  const double w = 1.0 / (0.075 * 0.075 + 1e-12);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const auto len = [](const FingerModel& fm) { return fm.bones.proximal + fm.bones.middle + fm.bones.distal; };
    const FingerModel &a = wide.finger(f), &b = base.finger(f);
    // Each finger adds a z and an x residual, each a metacarpal offset divided by that finger's
    // own length. A ratio off by 0.1 costs about 1.78.
    meta += w * std::pow(a.meta_pos.z() / len(a) - b.meta_pos.z() / len(b), 2) +
            w * std::pow(a.meta_pos.x() / len(a) - b.meta_pos.x() / len(b), 2);
  }
  EXPECT_NEAR(with - without, meta, 1e-9 * with);
  // A finger without length drops its own terms but keeps its share.
  HandModel flat = base;
  // Finger 3 now has length zero, so ratios over its own length would divide by zero and must be
  // skipped.
  flat.fingers[3].bones = {0, 0, 0};
  const auto len = [](const FingerModel& fm) { return fm.bones.proximal + fm.bones.middle + fm.bones.distal; };
  double total = 0, total0 = 0;
  for (std::size_t f = 0; f < kFingerCount; ++f) total += len(flat.finger(f)), total0 += len(base.finger(f));
  double shares = 0;
  // All five shares change, since the total shrinks too. With five equal fingers the flat one
  // would go from 0.2 to 0 and the others from 0.2 to 0.25, giving w * (0.04 + 4 * 0.0025), about
  // 8.9.
  for (std::size_t f = 0; f < kFingerCount; ++f) shares += w * std::pow(len(flat.finger(f)) / total - len(base.finger(f)) / total0, 2);
  // The other fingers are the same as in base, so their own ratio terms are zero and the share
  // terms are all that remains.
  EXPECT_NEAR(skeleton_ratio_cost(flat, base, true, 0.075), shares, 1e-12 * shares);
}

TEST(CostGradientDeathTest, UnknownPinch) {
  const HandModel base = *parse_skeleton_json(builtin_skeleton(false));
  std::vector<CalibPose> poses(1);
  poses[0].name = "pinchLoop_thumb";
  const auto p = base.to_vec();
  std::vector<double> x(p.begin(), p.end());
  // Adds the angles of the one pose, so the length of x fits and the pose name is what stops the
  // run.
  x.resize(x.size() + kHandAngles, 0.3);
  EXPECT_DEATH(cost_gradient(x, base, poses, CostSigmas{}, default_joint_limits()), "unknown pinchLoop pose: pinchLoop_thumb");
}

}  // namespace
}  // namespace cost_test
}  // namespace zarn::gauge
