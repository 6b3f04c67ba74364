// Decision-vector bounds and projection, the optimiser run and the pose evaluation.
#include <gtest/gtest.h>

#include <numbers>

#include "calibration_fixture.hpp"
#include "zarn/gauge/algo/calibration/optimization.hpp"
#include "zarn/gauge/algo/calibration/parameters.hpp"
#include "zarn/gauge/algo/calibration/uncertainty.hpp"
#include "zarn/gauge/report/evaluation.hpp"

namespace zarn::gauge {
namespace calibration_parts_test {  // its own names in the unity unit it shares
namespace {

// The vector starts with six transmitter values, followed by eleven per finger: meta_pos x and z,
// three bones, three coil positions and three coil angles. The index finger therefore starts at 6
// + 11 = 17, which puts its middle bone at 17 + 3 = 20 and its first coil angle at 17 + 8 = 25.
// The last valid index is 6 + 5 * 11 - 1 = 60.
TEST(Parameters, NamesAndUnits) {
  EXPECT_EQ(param_name(0), "emf_tx_pos.x");
  EXPECT_EQ(param_name(5), "emf_tx_rpy.yaw");
  EXPECT_EQ(param_name(6), "thumb.meta_pos.x");
  EXPECT_EQ(param_name(20), "index.bones.middle");
  EXPECT_EQ(param_name(60), "pinky.emf_rx_rpy.yaw");
  EXPECT_EQ(param_name(61), "unknown");
  EXPECT_EQ(param_unit(19), "mm");
  EXPECT_EQ(param_unit(25), "rad");
}

// The optimiser refuses a start outside its box, so both built-in hands must lie within the bounds
// derived from them. The comparison is strict: no parameter starts on an edge, where it would be
// reported as a bound hit.
TEST(Parameters, BuiltInSkeletonsLieInsideTheirBounds) {
  for (bool variant : {false, true}) {
    const auto v = parse_skeleton_json(builtin_skeleton(variant))->to_vec();
    auto b = default_bounds(v);
    ASSERT_TRUE(b.has_value());
    for (std::size_t i = 0; i < NUM_PARAMS; ++i) {
      EXPECT_LT(b->lower[i], v[i]) << param_name(i);
      EXPECT_LT(v[i], b->upper[i]) << param_name(i);
    }
    EXPECT_EQ(b->lower[11], -10);  // thumb coil box
    EXPECT_EQ(b->upper[24], 20);   // index coil z
    EXPECT_EQ(b->upper[25], 0.2617993877991494);
  }
  // One value short of the 61 parameters; the length is checked and reported instead of being read
  // past.
  const std::vector<double> short_vec(60, 0.0);
  EXPECT_EQ(default_bounds(short_vec).error().message(), "hand model parameter length 60 does not match NUM_PARAMS 61");
}

// Nine values are enough, since only indexes 0 to 8 are looked at. Every box is one wide except
// the last, which has no width.
TEST(Parameters, BoundHits) {
  const std::vector<double> lo = {0, 0, 0, 0, 0, 0, 0, 0, 1}, hi = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<double> x = {0, 0, 0, 0, 0, 0, 1e-7, 0.5, 1};
  EXPECT_TRUE(bound_hit(x, lo, hi, 6).has_value());
  // The limit lies at a distance of 1e-7 from the edge in a box one wide: exactly 1e-7 is still a
  // hit, 1.1e-7 no longer is.
  x[6] = 1.1e-7;
  EXPECT_FALSE(bound_hit(x, lo, hi, 6).has_value());
  x[6] = 1.0 - 1e-8;
  const auto up = bound_hit(x, lo, hi, 6);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->name, "thumb.meta_pos.x");
  EXPECT_EQ(up->status, "fail");
  EXPECT_EQ(up->unit, "mm");
  EXPECT_EQ(up->detail, "upper [0.000000, 1.000000]");
  EXPECT_NEAR(up->margin, 1e-8, 1e-15);
  // A zero-width box is reported at its lower side.
  EXPECT_EQ(bound_hit(x, lo, hi, 8)->detail, "lower [1.000000, 1.000000]");
  // The transmitter pose is never reported.
  EXPECT_EQ(collect_bound_hits(x, lo, hi).size(), 2u);
}

// Each entry holds its own index, so a value put back in the wrong place shows up. With six poses
// the vector has 61 + 21 * 6 = 187 entries, of which ten are fixed, leaving 177 free.
TEST(Parameters, Projection) {
  const std::size_t k = 6;
  std::vector<double> full(NUM_PARAMS + 21 * k);
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<double>(i);
  const FixedProjection p = build_projection(full, kFixedParams);
  EXPECT_EQ(p.free_count, 51 + 21 * k);
  std::vector<double> free = reduce_to_free(p, full);
  EXPECT_EQ(free.size(), p.free_count);
  // Changing the sign of the free values tells them apart from the fixed ones after expansion:
  // index 20 must come back as -20, while a fixed entry keeps the value it had in full.
  // expand_free is not given full, so the projection itself has to carry the fixed values.
  for (double& v : free) v = -v;
  const std::vector<double> back = expand_free(p, free);
  for (std::size_t i = 0; i < full.size(); ++i) {
    const bool fixed = std::find(kFixedParams.begin(), kFixedParams.end(), i) != kFixedParams.end();
    EXPECT_EQ(back[i], fixed ? full[i] : -full[i]);
  }
}

// The optimiser on the calibration cost without poses and with the skeleton prior off: what is left
// is the finger coil prior, a quadratic with a known minimum.
TEST(Optimizer, ToyQuadratic) {
  const HandModel base = *parse_skeleton_json(builtin_skeleton(false));
  HandModel start = base;
  // The fingers member leaves out the thumb, so four coils are displaced and the thumb's starts
  // where the skeleton has it.
  for (FingerModel& f : start.fingers) f.emf_rx_pos += Vec3(2.0, -3.0, 1.5);
  const auto v = start.to_vec();
  const std::vector<double> x0(v.begin(), v.end());
  auto b = default_bounds(x0);
  CostSigmas sigmas;
  // An infinite sigma gives the prior no weight, so the displaced coils are pulled back by their
  // own prior alone.
  sigmas.sigma_skeleton_ratio = std::numeric_limits<double>::infinity();
  const JointLimits limits = default_joint_limits();
  const CostContext ctx{base, {}, sigmas, limits};
  testing::internal::CaptureStderr();
  auto r = optimize_with_nlopt(ctx, x0, b->lower, b->upper, kFixedParams);
  // Read before the first ASSERT: a test that returned early with the capture still open would
  // break the next CaptureStderr.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_LT(r->cost, 1e-8);
  const HandModel fitted = HandModel::from_vec(base, std::span<const double>(r->x).first(NUM_PARAMS));
  for (const FingerModel& f : fitted.fingers) EXPECT_LT((f.emf_rx_pos - Vec3(0, -5, 15)).norm(), 1e-3);
  // Exact equality is intended, because fixed parameters are copied back and never pass through
  // the optimiser.
  for (std::size_t i : kFixedParams) EXPECT_EQ(r->x[i], x0[i]);
  EXPECT_TRUE(err.starts_with("[optimize] fixed projection: full dims=61, optimized dims=51, fixed dims=10\n"
                              "[optimize] eval #0, cost = "))
      << err;
  EXPECT_NE(err.find("\n[optimize] done: "), std::string::npos);
  // Evaluations are not logged one by one: after #0 the next one is skipped. The comma keeps the
  // search from matching #10 or #100.
  EXPECT_EQ(err.find("eval #1,"), std::string::npos);

  testing::internal::CaptureStderr();
  // With nothing fixed the projection must still work, and all 61 parameters go to the optimiser.
  auto free = optimize_with_nlopt(ctx, x0, b->lower, b->upper, {});
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with(
      "[optimize] fixed projection: full dims=61, optimized dims=61, fixed dims=0\n"));
  EXPECT_TRUE(free.has_value());
}

TEST(Optimizer, RefusedStarts) {
  const HandModel base = *parse_skeleton_json(builtin_skeleton(false));
  const CostSigmas sigmas;
  const JointLimits limits = default_joint_limits();
  const CostContext ctx{base, {}, sigmas, limits};
  const auto v = base.to_vec();
  const std::vector<double> x0(v.begin(), v.end());
  const auto b = *default_bounds(x0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::function<void(std::vector<double>&, std::vector<double>&, std::vector<double>&)> edit;
    std::vector<std::size_t> fixed;
    std::string message;
  };
  // Each case spoils one copy of otherwise valid arguments. Where x0[3] and lower[3] are both NaN
  // the message names x0, which fixes the order of the checks. Index 61 is one past the end, and a
  // repeated fixed index is refused because it would be counted twice among the fixed dimensions.
  const Case cases[] = {
      {[](auto& x, auto&, auto&) { x.pop_back(); }, {}, "x0/lower length mismatch: 60 != 61"},
      {[](auto&, auto&, auto& hi) { hi.push_back(0); }, {}, "x0/upper length mismatch: 61 != 62"},
      {[&](auto& x, auto& lo, auto&) { x[3] = nan; lo[3] = nan; }, {}, "x0[3] is not finite: NaN"},
      {[&](auto&, auto& lo, auto&) { lo[4] = nan; }, {}, "lower[4] is NaN"},
      {[&](auto&, auto&, auto& hi) { hi[4] = nan; }, {}, "upper[4] is NaN"},
      {[](auto&, auto& lo, auto& hi) { lo[8] = 5; hi[8] = 4; }, {}, "invalid bounds at index 8: lower 5 exceeds upper 4"},
      {[](auto& x, auto& lo, auto&) { x[9] = lo[9] - 1e-12; }, {}, "x0[9]="},
      {[](auto&, auto&, auto&) {}, {61}, "fixed parameter index 61 out of bounds for full length 61"},
      {[](auto&, auto&, auto&) {}, {7, 7}, "duplicate fixed parameter index 7"},
  };
  for (const Case& c : cases) {
    std::vector<double> x = x0, lo = b.lower, hi = b.upper;
    c.edit(x, lo, hi);
    testing::internal::CaptureStderr();
    auto r = optimize_with_nlopt(ctx, x, lo, hi, c.fixed);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value()) << c.message;
    // Only the beginning is compared, since the out-of-bounds case lists no more than its prefix;
    // its full text is checked at the end of the test.
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  // A start exactly on a bound is accepted.
  std::vector<double> on = x0;
  on[9] = b.lower[9];
  EXPECT_TRUE(validate_start_point(on, b.lower, b.upper).has_value());
  // There is no tolerance at the edge: 1e-12 below the bound of 1 is already outside.
  on[9] = b.lower[9] - 1e-12;
  EXPECT_EQ(validate_start_point(on, b.lower, b.upper).error().message(),
            "x0[9]=0.999999999999 is outside bounds [1, 200]");
}

// Keeps one hand in two forms, the model and the chains loaded from the URDF written from it.
// SetUp has to go in this order, because the text is built from model_ and the chains are read
// from the file at path_, which lives in dir_.
class EvaluationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = *parse_skeleton_json(builtin_skeleton(false));
    path_ = dir_.file("tx.urdf", *build_urdf(base_urdf(), model_));
    chains_ = *load_hand_chains(path_);
  }

  // Takes the coil poses, frame 5 of the finger's forward kinematics, as observations. Evaluating
  // the same model at the same angles must then give no error.
  CalibPose exact_pose(const std::vector<double>& q) {
    CalibPose p;
    p.name = "pose";
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      const Pose c = finger_fk_root(model_, f, finger_angles(q, f)).frames[5];
      p.observations[f] = {c.position, c.rotation};
    }
    return p;
  }

  HandModel model_;
  JointLimits limits_ = default_joint_limits();
  test::TempDir dir_;
  std::filesystem::path path_;
  UrdfHandChains chains_;
};

TEST_F(EvaluationTest, ExactPoseAndHyperextension) {
  std::vector<double> q(kHandAngles, 0.3);
  q[2] = -3.0;                               // thumb abduction far below: never tested
  const CalibPose pose = exact_pose(q);
  std::vector<double> bent = q;
  // The 21 angles are five for the thumb and then four per finger, so the index starts at 5 and
  // the middle finger at 9. The pose was recorded at q, not at these angles, so only the
  // hyperextension results are checked for the second evaluation.
  bent[5 + 2] = -0.1;                        // index pip below its limit
  bent[9 + 0] = -0.5, bent[9 + 3] = -0.1;    // middle mcp_flex and dip
  const auto evals = evaluate_poses(path_, std::vector<CalibPose>{pose, pose}, std::vector<std::vector<double>>{q, bent},
                                    model_, CostSigmas{}, limits_);
  ASSERT_TRUE(evals.has_value());
  const PoseEvaluation& e = (*evals)[0];
  for (const FingerEvaluation& f : e.fingers) {
    EXPECT_LT(f.position_error_mm, 1e-6);  // the URDF carries ten decimals of metres
    EXPECT_LT(f.rotation_error_deg, 1e-6);
    EXPECT_TRUE(f.hyperextended.empty());
  }
  EXPECT_EQ(e.fingers[2].finger, "middle");
  EXPECT_EQ(e.hyperext_count, 0u);
  EXPECT_NEAR(e.position_rms_mm, 0.0, 1e-9);
  const PoseEvaluation& b = (*evals)[1];
  EXPECT_EQ(b.fingers[1].hyperextended, (std::vector<std::size_t>{2}));
  EXPECT_EQ(b.fingers[2].hyperextended, (std::vector<std::size_t>{0, 3}));
  // One joint of the index and two of the middle finger. The thumb's abduction, still at -3.0,
  // adds nothing.
  EXPECT_EQ(b.hyperext_count, 3u);
}

TEST_F(EvaluationTest, RmsDividesByFive) {
  std::vector<double> q(kHandAngles, 0.3);
  CalibPose pose = exact_pose(q);
  pose.observations[1].position.x() += 4.0;  // 16 mm^2
  pose.observations[3].position.z() -= 2.0;  //  4 mm^2
  const PoseEvaluation e = evaluate_pose(chains_, pose, q, model_, CostSigmas{}, limits_);
  // sqrt((16 + 4) / 5) = 2. The three exact fingers count in the divisor; over the two moved ones
  // alone it would be sqrt(10), about 3.16.
  EXPECT_NEAR(e.position_rms_mm, 2.0, 1e-12);
  EXPECT_NEAR(e.fingers[1].position_error_mm, 4.0, 1e-6);
  // The file is loaded even when there are no poses to evaluate, so an absent one is an error here
  // too.
  auto missing = evaluate_poses(dir_.path() / "absent.urdf", {}, {}, model_, CostSigmas{}, limits_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "URDF load failed in evaluate_poses");
}

// The six poses of a hand taken exactly, and the decision vector of that hand and those angles.
struct ExactSession {
  HandModel hand = *parse_skeleton_json(builtin_skeleton(false));
  std::vector<CalibPose> poses;
  std::vector<double> x, lower, upper;
  JointLimits limits = default_joint_limits();

  // Builds x, lower and upper side by side: 61 hand parameters, then 21 angles for each of the six
  // poses, 187 in all. The limits are appended finger by finger in the order of the angles, and
  // one missing or out of order would shift every bound after it.
  ExactSession() {
    const auto names = required_poses();
    const auto angles = pose_angles(hand);
    const auto params = hand.to_vec();
    x.assign(params.begin(), params.end());
    const auto bounds = default_bounds(params);
    lower = bounds->lower;
    upper = bounds->upper;
    for (std::size_t k = 0; k < names.size(); ++k) {
      CalibPose pose;
      pose.name = names[k].second;
      for (std::size_t f = 0; f < kFingerCount; ++f) {
        const Pose coil = finger_fk_root(hand, f, finger_angles(angles[k], f)).frames[5];
        pose.observations[f] = {coil.position, coil.rotation};
        for (const JointLimit& l : limits.fingers[f]) {
          lower.push_back(l.lower);
          upper.push_back(l.upper);
        }
      }
      // Only the flat palm gets reference angles, all zero, and it is found by the second name of
      // the pair, not by the observation key.
      if (pose.name == "palmFlat") pose.theta_ref = std::vector<double>(kHandAngles, 0.0);
      poses.push_back(std::move(pose));
      x.insert(x.end(), angles[k].begin(), angles[k].end());
    }
  }

  OriginUncertainty spread(const CostSigmas& sigmas) const {
    auto out = origin_uncertainty({hand, poses, sigmas, limits}, x, lower, upper, kFixedParams);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    // After a failure an empty result is returned, so the caller goes on and meets it as missing
    // origins.
    return out.value_or(OriginUncertainty{});
  }
};

double sigma_of(const OriginUncertainty& u, std::string_view joint) {
  for (const OriginSpread& o : u.origins) {
    if (o.joint == joint) return o.sigma_mm;
  }
  // The returned 0 would satisfy an upper limit, so a misspelt joint has to be recorded as a
  // failure here.
  ADD_FAILURE() << "no origin " << joint;
  return 0.0;
}

TEST(OriginUncertainty, SaysWhatTheCoilsCannotTell) {
  const ExactSession session;
  const CostSigmas sigmas;
  const OriginUncertainty base = session.spread(sigmas);
  // The transmitter's joint comes first, followed by four origins for each of the five fingers, 21
  // in all.
  ASSERT_EQ(base.origins.size(), 1 + 4 * kFingerCount);
  EXPECT_EQ(base.origins.front().joint, "emf_tx_base_fixed");
  EXPECT_EQ(base.worst_joint, "thumb_mcp");

  // A finger's three flexion axes are parallel, so its coils cannot tell how its length is shared among its
  // bones: with the bone-ratio prior off that share is not determined at all, while the coils' own offsets stay
  // within millimetres.
  CostSigmas no_ratio = sigmas;
  no_ratio.sigma_skeleton_ratio = 1e6;
  const OriginUncertainty loose = session.spread(no_ratio);
  EXPECT_GT(sigma_of(loose, "index_finger_dip"), 100.0);
  EXPECT_GT(sigma_of(loose, "thumb_mcp"), 100.0);
  EXPECT_LT(sigma_of(loose, "index_rx_coil_fixed"), 5.0);

  // A covariance: every weight twice as wide gives every spread twice as wide.
  CostSigmas wide = sigmas;
  // Every sigma has to be in this list. One left out would keep its old weight, and the spreads
  // would no longer grow by a common factor.
  for (double* s : {&wide.sigma_emf_pos, &wide.sigma_emf_rot, &wide.sigma_coplanar, &wide.sigma_orientation,
                    &wide.sigma_contact, &wide.sigma_theta_ref, &wide.sigma_tabletop_theta,
                    &wide.sigma_skeleton_ratio, &wide.sigma_hyperext, &wide.sigma_rx_pos, &wide.sigma_rx_rot}) {
    *s *= 2;
  }
  const OriginUncertainty doubled = session.spread(wide);
  for (std::size_t i = 0; i < base.origins.size(); ++i) {
    // Residuals divided by sigmas twice as large are halved, which makes the covariance four times
    // and its square root twice as large. The tolerance is 1 % of the original spread: 2 mm must
    // become 4 mm within 0.02.
    EXPECT_NEAR(doubled.origins[i].sigma_mm, 2 * base.origins[i].sigma_mm, 0.01 * base.origins[i].sigma_mm)
        << base.origins[i].joint;
  }
}

}  // namespace
}  // namespace calibration_parts_test
}  // namespace zarn::gauge
