/*
 * Runs calibrate_hand from end to end on simulated recordings and compares what comes back with
 * the hand the recordings were made from. The fixture's true_hand and record supply the
 * observations, and run passes them on while keeping the log and the elapsed time beside the
 * result, so a test can check numbers and printed lines together. Other tests damage good
 * observations and expect an exact message. The grading functions at the end are called directly
 * on made-up evaluations, with no calibration behind them.
 */
#include "zarn/gauge/api/calibrate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "calibration_fixture.hpp"

namespace zarn::gauge {
namespace calibrate_test {  // its own names in the unity unit it shares
namespace {

struct Fit {
  std::expected<CalibrationOutput, CalibrateError> out;
  std::string log;
  double seconds;
};

Fit run(const CalibrationObservations& obs, bool left) {
  ::unsetenv("GAUGE_REPORT_DIR");
  // This capture and the read in the return statement are a pair. gtest allows one stderr capture
  // at a time, so a caller must not hold its own around run. The time is taken before the log is
  // read back, so the reading is not counted.
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  auto out = calibrate_hand(obs, left, false);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {std::move(out), testing::internal::GetCapturedStderr(), s};
}

TEST(CalibrateHand, RecoversASyntheticHandOnBothSides) {
  std::mt19937 rng(71);
  const HandModel truth = test::true_hand(rng);
  std::mt19937 noise_a(72), noise_b(72);  // the same noise for both sides
  const Fit right = run(test::record(truth, noise_a, 3, 0.2, 0.005), false);
  // record draws the noise first and mirrors afterwards, so equal seeds make the left session the
  // mirror image of the right one up to float rounding. That is what lets the two fits be compared
  // to 1e-3 below, far tighter than either is compared with the truth.
  const Fit left = run(test::record(truth, noise_b, 3, 0.2, 0.005, true), true);
  ASSERT_TRUE(right.out.has_value()) << right.out.error().to_error().chain() << right.log;
  ASSERT_TRUE(left.out.has_value()) << left.out.error().to_error().chain() << left.log;
  std::cout << "[ calibration ] right " << right.seconds << " s, left " << left.seconds << " s\n";
  for (const Fit* fit : {&right, &left}) {
    const CalibrationOutput& o = *fit->out;
    // The grade is the residuals'; beside it, the six poses leave the thumb's metacarpal to the shape priors,
    // several millimetres wide, and the spread says so without changing the letter.
    EXPECT_GE(o.quality.score, 0.85);
    EXPECT_EQ(o.quality.quality_grade, "A") << fit->log;
    ASSERT_TRUE(o.origin_spread);
    EXPECT_EQ(o.origin_spread->joint, "thumb_mcp");
    EXPECT_GT(o.origin_spread->widest_mm, 1.5);
    EXPECT_NE(fit->log.find("[gauge] joint origins: widest spread "), std::string::npos);
    EXPECT_EQ(o.quality.evaluations.size(), 6u);
    // Six poses of three frames with five fingers each: 6 * 3 * 5 = 90.
    EXPECT_NE(fit->log.find("[INFO] transform_poses: all 90 quaternions are unit"), std::string::npos);
    EXPECT_NE(fit->log.find("[optimize] done: "), std::string::npos);
  }
  // The transmitter and the coils come back; a left hand gives the mirrored numbers.
  const PoseRpy base = pose_inverse(truth.emf_tx_pos, truth.emf_tx_rpy);
  const std::array<double, 6> want = {base.pos.x(), base.pos.y(), base.pos.z(), base.rpy.x(), base.rpy.y(), base.rpy.z()};
  // Reflecting y turns a rotation R into S R S with S = diag(1, -1, 1), so y, roll and yaw change
  // sign while x, z and pitch stay.
  const std::array<double, 6> mirror = {1, -1, 1, -1, 1, -1};
  for (int i = 0; i < 6; ++i) {
    // Millimetres for the three positions, radians for the three angles.
    const double tol = i < 3 ? 1.0 : 0.02;
    EXPECT_NEAR(right.out->emf_base[i], want[i], tol) << i;
    EXPECT_NEAR(left.out->emf_base[i], mirror[i] * want[i], tol) << i;
    EXPECT_NEAR(left.out->emf_base[i], mirror[i] * right.out->emf_base[i], 1e-3) << i;
  }
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(right.out->coil_offsets[f][i], truth.finger(f).emf_rx_pos[i], 1.5) << f << " " << i;
      EXPECT_NEAR(left.out->coil_offsets[f][i], (i == 1 ? -1 : 1) * right.out->coil_offsets[f][i], 1e-3);
    }
  }
  EXPECT_NE(right.out->urdf.find("<robot name=\"right_hand\">"), std::string::npos);
  EXPECT_NE(right.out->urdf.find("<joint name=\"emf_tx_base_fixed\""), std::string::npos);
  EXPECT_NE(right.out->tx_urdf.find("<joint name=\"emf_tx_to_wrist\""), std::string::npos);
  EXPECT_NE(left.out->urdf.find("<robot name=\"left_hand\">"), std::string::npos);
  EXPECT_NE(left.out->tx_urdf.find("<robot name=\"left_hand\">"), std::string::npos);
  // The calibrated text is what the IK API takes.
  EXPECT_TRUE(IkApiSolver::from_urdf_str(left.out->urdf).has_value());
}

TEST(CalibrateHand, RefusedObservations) {
  std::mt19937 rng(73);
  const HandModel truth = *parse_skeleton_json(builtin_skeleton(false));
  // Two frames per pose, so that the case that shortens frame 1 of flat_open finds one there.
  const CalibrationObservations good = test::record(truth, rng, 2, 0.0, 0.0);
  struct Case {
    std::function<void(CalibrationObservations&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {[](auto& o) { o.erase("pinch_ring"); }, "missing required pose: pinch_ring"},
      {[](auto& o) { o["four_finger_bend_90"].clear(); }, "pose 'four_finger_bend_90' has no frames"},
      {[](auto& o) { o["flat_open"][1].fingers.pop_back(); }, "pose 'flat_open' frame 1: expected 5 fingers, got 4"},
  };
  for (const Case& c : cases) {
    CalibrationObservations o = good;
    c.edit(o);
    o["not_a_pose"] = {};  // ignored
    const Fit fit = run(o, false);
    ASSERT_FALSE(fit.out.has_value());
    EXPECT_EQ(fit.out.error().message(), c.message);
    // The refusal comes before the optimiser starts, so none of its lines may be in the log.
    EXPECT_EQ(fit.log.find("[optimize]"), std::string::npos);
  }
}

TEST(CalibrateHand, QuaternionCheckLines) {
  CalibrationObservations o;
  CalibrationFrame unit;
  for (int f = 0; f < 5; ++f) unit.fingers.push_back({FingertipTarget{{0, 0, 0, 1}, {0, 0, 0}}, 0});
  o["flat_open"] = {unit};
  // One frame above and two here make 3 * 5 = 15 quaternions, so the check covers every pose it is
  // given.
  o["a_pose"] = {unit, unit};
  // Stops at the first missing pose, after the check.
  Fit fit = run(o, false);
  EXPECT_EQ(fit.log, "[INFO] transform_poses: all 15 quaternions are unit (max |norm - 1| = 0.00e0)\n");
  o["flat_open"][0].fingers[3].target.quaternion = {0, 0, 0, 1.01f};
  fit = run(o, false);
  // One bad quaternion in 15 is 6.67 %, and frame and finger count from zero. Comparing the whole
  // log also proves that nothing else was printed.
  EXPECT_EQ(fit.log,
            "[WARN] transform_poses: non-unit quaternions detected: 1/15 (6.67%), max |norm - 1| = 1.00e-2, "
            "first at pose='flat_open' frame=0 finger=3 norm=1.010000\n");
}

TEST(GradeQuality, Scores) {
  const auto eval = [](double p, double r, std::size_t h) {
    PoseEvaluation e;
    e.position_rms_mm = p;
    e.rotation_rms_deg = r;
    e.hyperext_count = h;
    return e;
  };
  QualitySummary a = grade_quality({eval(0, 0, 0), eval(0, 0, 0)});
  EXPECT_EQ(a.score, 1.0);
  EXPECT_EQ(a.quality_grade, "A");
  // A single pose 5 mm off, with perfect rotation, already falls to 0.3 and a D.
  QualitySummary d = grade_quality({eval(5, 0, 0)});
  EXPECT_NEAR(d.score, 0.3, 1e-12);
  EXPECT_EQ(d.quality_grade, "D");
  QualitySummary b = grade_quality({eval(1.0, 4.0, 0), eval(2.0, 8.0, 0)});
  EXPECT_NEAR(b.score, 0.76, 1e-12);
  EXPECT_EQ(b.quality_grade, "B");
  EXPECT_EQ(grade_quality({eval(0, 0, 20)}).hyperext_joints, 20u);
  // Each pair holds the key used in the observations and the name the pose carries inside the
  // calibration; the fixtures rely on both.
  EXPECT_EQ(required_poses().front(), (std::pair<std::string, std::string>{"flat_open", "palmFlat"}));
  EXPECT_EQ(required_poses().back(), (std::pair<std::string, std::string>{"four_finger_bend_90", "tableTop"}));
}

TEST(GradeQuality, TheOriginsSpreadIsSaidNotGraded) {
  testing::internal::CaptureStderr();
  const auto spread = summarize_origin_spread(OriginUncertainty{.origins = {}, .worst_joint = "thumb_mcp", .worst_mm = 6.314});
  const auto none = summarize_origin_spread(std::unexpected(Error("origin uncertainty", Error("not finite"))));
  // Both calls write into one capture, in call order. The printed value is cut to two decimals,
  // 6.31, while the returned one keeps 6.314; a failed estimate prints its whole error chain and
  // returns nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[gauge] joint origins: widest spread 6.31 mm at thumb_mcp\n"
            "[gauge] joint origins: spread not estimated: origin uncertainty: not finite\n");
  ASSERT_TRUE(spread);
  EXPECT_EQ(spread->widest_mm, 6.314);
  EXPECT_EQ(spread->joint, "thumb_mcp");
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace calibrate_test
}  // namespace zarn::gauge
