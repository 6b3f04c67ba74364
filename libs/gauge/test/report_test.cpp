/*
 * Builds calibration reports from a synthetic fitted hand and checks their rendered text, the IK
 * cross-check inside them and the writing of report files. The fixture derives observations from
 * the fitted model by forward kinematics, then prepares two URDF texts: one that the IK check can
 * reroot and one that it cannot. Tests pass either text to build, which fixes the timestamp so
 * that output and file names are repeatable. Rendered reports are compared with stored golden
 * files.
 */
#include "zarn/gauge/report/report.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <Eigen/Geometry>

#include "calibration_fixture.hpp"
#include "zarn/gauge/algo/mirror.hpp"

namespace zarn::gauge {
namespace report_test {  // its own names in the unity unit it shares
namespace {

// A fitted hand, the poses it was fitted to (observations a little off the model), and its texts.
class ReportTest : public ::testing::Test {
 protected:
  // The golden files depend on the seed and on the order of random draws, so an added or moved
  // draw changes every number after it.
  void SetUp() override {
    std::mt19937 rng(81);
    initial_ = *parse_skeleton_json(builtin_skeleton(false));
    fitted_ = test::true_hand(rng);
    angles_ = test::pose_angles(fitted_);
    const auto names = required_poses();
    for (std::size_t k = 0; k < names.size(); ++k) {
      CalibPose p;
      p.name = names[k].second;
      for (std::size_t f = 0; f < kFingerCount; ++f) {
        const Pose c = finger_fk_root(fitted_, f, finger_angles(angles_[k], f)).frames[5];
        // Up to half a unit of noise per position component, and a turn about the outer Z axis
        // that grows with the finger: 0.01 rad for the thumb up to 0.05 rad for the pinky. The
        // reports therefore show nonzero, distinct residuals.
        p.observations[f] = {c.position + test::random_vec(rng, -0.5, 0.5),
                             Eigen::AngleAxisd(0.01 * static_cast<double>(f + 1), Vec3::UnitZ()) * c.rotation};
      }
      // Only the first pose carries reference angles, so poses with and without them both occur.
      if (k == 0) p.theta_ref = std::vector<double>(kHandAngles, 0.0);
      poses_.push_back(p);
    }
    // 13 is where the ring finger's angles start: five for the thumb, then four each for index and
    // middle. The lower limit there is about 0.0087 rad. It is set after the observations were
    // made, so those still belong to the old angle.
    angles_[5][13 + 2] = -0.05;  // a ring pip below its limit
    tx_ = *build_urdf(base_urdf(), fitted_);
    // The IK check needs the text rooted at the wrist; tx_ stays rooted at the transmitter and
    // serves as the failing input.
    wrist_ = *reroot_to_wrist_base(tx_);
    tx_path_ = dir_.file("tx.urdf", tx_);
  }

  CalibrationReport build(std::string_view urdf) {
    auto r = build_calibration_report(initial_, fitted_, poses_, angles_, sigmas_, limits_, urdf, tx_path_);
    EXPECT_TRUE(r.has_value());
    // Replaces the current time, which would otherwise differ in each golden comparison and file
    // name.
    r->timestamp = "2025-01-31 14:25:30";
    return *r;
  }

  HandModel initial_, fitted_;
  std::vector<std::vector<double>> angles_;
  std::vector<CalibPose> poses_;
  CostSigmas sigmas_;
  JointLimits limits_ = default_joint_limits();
  std::string tx_, wrist_;
  test::TempDir dir_;
  std::filesystem::path tx_path_;
};

TEST_F(ReportTest, GoldenReports) {
  const std::string normal = render_calibration_report(build(wrist_));
  EXPECT_EQ(normal, test::read_file(test::test_data("report_normal.md")));
  // A text the IK check cannot reroot: Section 3 holds only the error.
  const std::string ik_error = render_calibration_report(build(tx_));
  EXPECT_EQ(ik_error, test::read_file(test::test_data("report_ik_error.md")));
  // The comparisons above do not stop the test, so new texts are written even when they differ.
  // They go to /tmp, and the stored golden files stay untouched.
  if (::getenv("GAUGE_WRITE_GOLDEN") != nullptr) {
    test::write_file("/tmp/report_normal.md", normal);
    test::write_file("/tmp/report_ik_error.md", ik_error);
  }
}

TEST_F(ReportTest, SigmaRowsAndSides) {
  const std::string t = render_calibration_report(build(wrist_));
  // The weight column is 1 / sigma², taken from the unrounded sigma: 10° is 0.174533 rad, which
  // gives 32.8281, whereas the printed 0.1745 would give 32.84. An infinite sigma gives weight 0.
  EXPECT_NE(t.find("| `sigma_emf_rot` | rad | 0.1745 (10.0°) | 32.8281 | EMF 线圈旋转（per-pose × 5 指） |\n"), std::string::npos);
  EXPECT_NE(t.find("| `sigma_skeleton_ratio` | ratio | 0.0750 | 177.7778 | "), std::string::npos);
  EXPECT_NE(t.find("| `sigma_emf_tx_rpy` | rad | inf (inf°) | 0.0000 | "), std::string::npos);
  EXPECT_NE(t.find("| `sigma_emf_base_abs` | mm | inf | 0.0000 | "), std::string::npos);
  EXPECT_NE(t.find("| `enable_legacy_skeleton_meta_ratio` | `true` |"), std::string::npos);
  EXPECT_EQ(t.find("mcp_x_zero (palmFlat / tableTop) |"), std::string::npos);  // sigma inf: never a row
  EXPECT_EQ(t.find("emf_tx_pos.x → base"), std::string::npos);
  EXPECT_TRUE(t.ends_with(" |\n\n"));
  EXPECT_EQ(build(wrist_).hand_side, "right");
  // Only the URDF text differs from the call above, so the hand side is read from that text and
  // not from the model.
  const CalibrationReport left = build(*mirror_urdf(wrist_));
  EXPECT_EQ(left.hand_side, "left");
  // In the file name the blank of the timestamp becomes a dash and the colons are dropped.
  EXPECT_EQ(report_file_name(left), "left_2025-01-31-142530");
}

TEST(ReportIkSection, Lines) {
  IkPoseBlock b;
  b.pose = "tableTop";
  const char* names[] = {"thumb", "index", "middle", "ring", "pinky"};
  for (int f = 0; f < 5; ++f) {
    b.fingers[f] = {names[f], 1.0, 0.5, 1.25, false, {}};
  }
  // Given in degrees from round radian values; 0.1 rad is 5.73° and prints as +5.7, 1.2 rad is
  // 68.75° and prints as +68.8.
  b.fingers[4].theta_deg = {0.1 * 57.29577951308232, 0.0, -0.05 * 57.29577951308232, 1.2 * 57.29577951308232};
  b.fingers[2].hyperextended = true;
  b.mean_confidence = 1.0, b.min_confidence = 1.0, b.min_finger = "thumb";
  b.mean_position_error_mm = 0.5, b.mean_rotation_error_deg = 1.25;
  const std::string t = render_ik_section(std::vector<IkPoseBlock>{b});
  EXPECT_NE(t.find("| pinky | 1.000 | 0.50 | 1.25 | — | [+5.7, +0.0, -2.9, +68.8] |\n"), std::string::npos) << t;
  EXPECT_NE(t.find("| middle | 1.000 | 0.50 | 1.25 | yes | [] |\n"), std::string::npos);
  EXPECT_NE(t.find("\n\n**汇总**：avg_conf = 1.000，min_conf = 1.000（`thumb`），avg_pos = 0.50 mm，avg_rot = 1.25°\n\n"),
            std::string::npos);
  // Without poses the heading is still printed, and no summary follows.
  EXPECT_EQ(render_ik_section(std::vector<IkPoseBlock>{}), "## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)\n\n");
}

TEST_F(ReportTest, IkCheckTakesTheFirstOfTiedFingers) {
  const IkCheck check = ik_cross_check(wrist_, fitted_, poses_, sigmas_, limits_);
  ASSERT_TRUE(std::holds_alternative<std::vector<IkPoseBlock>>(check));
  for (const IkPoseBlock& b : std::get<std::vector<IkPoseBlock>>(check)) {
    double lowest = 2;
    std::string first;
    for (const IkFingerLine& l : b.fingers) {
      // The strict comparison keeps the earlier finger on equal confidence, which is the tie rule
      // that min_finger has to follow.
      if (l.confidence < lowest) lowest = l.confidence, first = l.finger;
    }
    EXPECT_EQ(b.min_finger, first);
    EXPECT_EQ(b.fingers[0].theta_deg.size(), 5u);
    EXPECT_EQ(b.fingers[1].theta_deg.size(), 4u);
  }
  // A failed reroot is returned as text in the variant's other alternative, not as an empty list
  // of blocks.
  const IkCheck broken = ik_cross_check(tx_, fitted_, poses_, sigmas_, limits_);
  ASSERT_TRUE(std::holds_alternative<std::string>(broken));
  EXPECT_TRUE(std::get<std::string>(broken).starts_with("reroot_to_tx_base 失败: missing expected joint 'emf_tx_base_fixed'"));
}

TEST_F(ReportTest, WritingKeepsEarlierReports) {
  ::setenv("GAUGE_REPORT_DIR", "", 1);
  EXPECT_FALSE(report_directory().has_value());
  // The test creates neither of the two levels, so writing must make the whole path.
  const auto dir = dir_.path() / "reports" / "nested";
  ::setenv("GAUGE_REPORT_DIR", dir.c_str(), 1);
  EXPECT_EQ(report_directory(), dir);
  ::unsetenv("GAUGE_REPORT_DIR");
  EXPECT_FALSE(report_directory().has_value());

  const CalibrationReport r = build(wrist_);
  testing::internal::CaptureStderr();
  auto first = write_calibration_report(r, dir);
  // Same report and timestamp, so the name is already taken; the second file gets the suffix _1
  // and the first stays as it was.
  auto second = write_calibration_report(r, dir);
  // Ends the capture before any ASSERT can leave the test, and collects one log line per written
  // file.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, dir / "right_2025-01-31-142530.md");
  EXPECT_EQ(*second, dir / "right_2025-01-31-142530_1.md");
  EXPECT_EQ(test::read_file(*first), render_calibration_report(r));
  EXPECT_EQ(err, "[gauge] basic report written: " + first->string() + "\n[gauge] basic report written: " +
                     second->string() + "\n");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 2u);  // no temporary left behind

  // A directory that cannot be made is an error, not a crash.
  const auto blocked = dir_.file("plain_file", "x");
  // A regular file stands where a parent directory is needed, so creation fails whatever rights
  // the test runs with.
  auto bad = write_calibration_report(r, blocked / "sub");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("failed to create report directory"));
}

}  // namespace
}  // namespace report_test
}  // namespace zarn::gauge
