// The calibration pose table, the pose constraint check with its mirroring and failure texts, and the roll, pitch,
// yaw conversion behind the orientation constraints.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "execute/calibrate/pose_frames.hpp"
#include "execute/executors/calibrate/pose_geometry.hpp"
#include "execute/executors/calibrate/poses.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::calibrate {
namespace poses_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::EmfPoseArray;
using testing::hand_frame;
using testing::place;
using testing::turn;
namespace log = rt::log;

// The capture also sees other log targets, so records are matched against this name before they
// are counted.
constexpr std::string_view kPosesTarget = "zarn_sdk::execute::executors::calibrate::poses";
using testing::kNaN;

// Looks a pose up by name and copies its constraints into a vector, so that table poses and lists
// written by hand fit the same Case field. An unknown name has to be reported here: the empty list
// returned for it would pass the constraint check without a word.
std::vector<PoseConstraint> pose(std::string_view name) {
  for (const auto& p : CALIBRATION_POSES) {
    if (p.name == name) return {p.constraints.begin(), p.constraints.end()};
  }
  ADD_FAILURE() << "no pose " << name;
  return {};
}

TEST(CalibrationPoses, TableHoldsTheEightPosesInOrder) {
  const std::vector<std::string_view> names = {"thumb_to_index_dip", "index_to_thumb_emf", "pinch_index",
                                               "pinch_middle", "pinch_ring", "pinch_pinky", "four_finger_bend_90",
                                               "flat_open"};
  // A fatal check, since the loop below indexes the table by the length of the name list.
  ASSERT_EQ(CALIBRATION_POSES.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(CALIBRATION_POSES[i].name, names[i]);
  EXPECT_EQ(CALIBRATION_POSES[0].description, "Thumb vertically pressing index finger DIP base");
  EXPECT_EQ(CALIBRATION_POSES[7].description, "Fingers together, hand flat");
  // std::get throws when the variant holds another kind, so this line also fixes the kind of the
  // constraint.
  const auto& bend = std::get<OrientationRpy>(CALIBRATION_POSES[6].constraints[0]);
  // Copied into a vector so that it can be compared with a plain list. The thumb, finger 0, is not
  // part of the bend.
  EXPECT_EQ(std::vector<std::size_t>(bend.fingers.begin(), bend.fingers.end()), (std::vector<std::size_t>{1, 2, 3, 4}));
  EXPECT_EQ(bend.roll->min, -135);
  EXPECT_EQ(std::get<FingertipDistance>(CALIBRATION_POSES[4].constraints[0]).b, 3u);
}

TEST(CalibrationPoses, FingerNames) {
  const std::vector<std::string_view> want = {"thumb", "index", "middle", "ring", "pinky", "unknown", "unknown"};
  // Index 5 is the first one past the pinky; the last round swaps 6 for 1000 to try an index far
  // outside.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(finger_name(i == 6 ? 1000 : i), want[i]) << i;
}

TEST(PoseConstraints, CheckPassesFailsAndSaysWhy) {
  struct Case {
    const char* what;
    std::vector<PoseConstraint> constraints;
    EmfPoseArray frame;
    // False checks against the left-hand ranges as the table has them, true against the mirrored
    // right-hand ones.
    bool mirror;
    bool want;
    std::string log;  // the DEBUG text of the failure
  };
  // The lambda's deduced return type drops the reference that place returns, so the caller gets a
  // copy of the frame and not a reference to the dead local.
  auto tips_apart = [](float d) {
    auto f = hand_frame();
    place(f, 0, {0, 0, 0});
    return place(f, 1, {d, 0, 0});
  };
  // The four fingers turn alike and the thumb stays at rest, so a failing case on flat_open names
  // finger 1, the first finger checked.
  auto fingers_turned = [](double roll, double pitch, double yaw) {
    auto f = hand_frame();
    for (std::size_t i = 1; i < 5; ++i) turn(f, i, roll, pitch, yaw);
    return f;
  };
  auto nan_tip = hand_frame();
  place(nan_tip, 1, {kNaN, 0, 0});
  auto nan_quat = hand_frame();
  nan_quat.poses[1].pose.orientation = {kNaN, 0, 0, 1};
  auto zero_quat = hand_frame();
  // A quaternion of length zero cannot be normalised: its angles come out as NaN and have to fail
  // the check. Finger 1 stays intact, so the failure must name finger 2.
  zero_quat.poses[2].pose.orientation = {0, 0, 0, 0};
  auto b_rolled = hand_frame();
  // Finger 1 keeps the identity, so finger 2 seen from it has a roll of -15. That lies inside the
  // mirrored range [-20, -5] and outside the left-hand range [5, 20], so one frame serves both
  // cases.
  turn(b_rolled, 2, -15, 0, 0);
  const std::vector<PoseConstraint> relative = {RelativeOrientationRpy{.roll = Range{5, 20}, .a = 1, .b = 2}};

  // The expected texts show the range after mirroring: a roll of 38 fails the left hand's [-40,
  // 35] and passes the right hand's [-35, 40]. The NaN cases matter because NaN compares false
  // with both bounds, so a test for being outside the range alone would let it pass. The position
  // cases use the resting frame, where finger 4 sits at x = 0.02 * 4 = 0.08.
  const Case cases[] = {
      {"an empty list", {}, hand_frame(), false, true, ""},
      {"an empty list, no poses", {}, hand_frame(0), true, true, ""},
      {"pinch at 0.04 m", pose("pinch_index"), tips_apart(0.04f), false, true, ""},
      {"pinch at 0.06 m", pose("pinch_index"), tips_apart(0.06f), false, false,
       "FingertipDistance failed: fingers (0, 1) dist=0.0600m > max=0.0500m"},
      {"a three-pose frame has no ring finger", pose("pinch_ring"), hand_frame(3), false, false,
       "FingertipDistance: finger index out of range (a=0, b=3, len=3)"},
      {"a NaN position fails a pinch", pose("pinch_index"), nan_tip, false, false,
       "FingertipDistance failed: fingers (0, 1) dist=nanm > max=0.0500m"},
      {"a NaN quaternion fails flat_open", pose("flat_open"), nan_quat, false, false,
       "OrientationRpy failed: finger 1 roll=nan not in [-40.0, 35.0]"},
      {"a zero quaternion fails flat_open", pose("flat_open"), zero_quat, false, false,
       "OrientationRpy failed: finger 2 roll=nan not in [-40.0, 35.0]"},
      {"flat_open, left hand", pose("flat_open"), fingers_turned(0, 0, 0), false, true, ""},
      {"left roll range [-40, 35]", pose("flat_open"), fingers_turned(38, 0, 0), false, false,
       "OrientationRpy failed: finger 1 roll=38.0 not in [-40.0, 35.0]"},
      {"right roll range [-35, 40]", pose("flat_open"), fingers_turned(38, 0, 0), true, true, ""},
      {"right roll mirrored at its low end", pose("flat_open"), fingers_turned(-38, 0, 0), true, false,
       "OrientationRpy failed: finger 1 roll=-38.0 not in [-35.0, 40.0]"},
      {"left yaw range [-30, 50]", pose("flat_open"), fingers_turned(0, 0, 45), false, true, ""},
      {"right yaw range [-50, 30]", pose("flat_open"), fingers_turned(0, 0, 45), true, false,
       "OrientationRpy failed: finger 1 yaw=45.0 not in [-50.0, 30.0]"},
      {"pitch is not mirrored", pose("flat_open"), fingers_turned(0, -35, 0), true, false,
       "OrientationRpy failed: finger 1 pitch=-35.0 not in [-30.0, 40.0]"},
      {"four fingers bent", pose("four_finger_bend_90"), fingers_turned(-90, 0, 0), false, true, ""},
      {"parallel finger axes", pose("thumb_to_index_dip"), tips_apart(0.03f), false, false,
       "FingerAxisAngle failed: (0->1) angle=0.0 not in [50.0, 95.0]"},
      {"the first failure stops the walk", pose("thumb_to_index_dip"), tips_apart(0.07f), false, false,
       "FingertipDistance failed: fingers (0, 1) dist=0.0700m > max=0.0550m"},
      {"relative roll of b from a, right hand", relative, b_rolled, true, true, ""},
      {"relative roll, left hand", relative, b_rolled, false, false,
       "RelativeOrientationRpy failed: (1->2) roll=-15.0 not in [5.0, 20.0]"},
      {"position inside", {PositionRange{.min = 0.07f, .max = 0.09f, .finger = 4, .axis = 0}}, hand_frame(), false,
       true, ""},
      {"position below", {PositionRange{.min = 0.1f, .max = 0.2f, .finger = 4, .axis = 0}}, hand_frame(), false, false,
       "PositionRange failed: finger 4 axis 0 val=0.0800 not in [0.1000, 0.2000]"},
      {"orientation finger out of range", {OrientationRpy{.roll = Range{-1, 1}, .fingers = {1, 7}}}, hand_frame(),
       false, false, "OrientationRpy: finger index out of range (finger=7, len=5)"},
      {"relative finger out of range", {RelativeOrientationRpy{.a = 0, .b = 9}}, hand_frame(), false, false,
       "RelativeOrientationRpy: finger index out of range (a=0, b=9, len=5)"},
      {"axis finger out of range", {FingerAxisAngle{.min = 0, .max = 90, .a = 5, .b = 1}}, hand_frame(), false, false,
       "FingerAxisAngle: finger index out of range (a=5, b=1, len=5)"},
      {"axis above 2", {PositionRange{.min = -1, .max = 1, .finger = 1, .axis = 3}}, hand_frame(), false, false,
       "PositionRange: index out of range (finger=1, axis=3, len=5)"},
      {"position finger out of range", {PositionRange{.min = -1, .max = 1, .finger = 5, .axis = 0}}, hand_frame(),
       false, false, "PositionRange: index out of range (finger=5, axis=0, len=5)"},
  };
  // The reasons for a failure are logged at Debug, so this target is set to that level before the
  // first case runs.
  log::set_level(kPosesTarget, log::Level::Debug);
  for (const auto& c : cases) {
    // A new capture for each case keeps the messages of earlier cases out of the count.
    log::Capture cap;
    EXPECT_EQ(check_pose_constraints(c.constraints, c.frame, c.mirror), c.want) << c.what;
    std::vector<log::Record> records;
    for (const auto& r : cap.records()) {
      if (r.target == kPosesTarget) records.push_back(r);
    }
    // A case without an expected text must stay silent, so a passing check may not log anything
    // under this target.
    if (c.log.empty()) {
      EXPECT_TRUE(records.empty()) << c.what << ": " << (records.empty() ? "" : records[0].message);
    } else {
      // Exactly one record shows that the check stops at the first failure. With the tips 0.07 m
      // apart, thumb_to_index_dip breaks both its distance and its angle constraint, yet only the
      // distance is reported. The check is fatal because records[0] is read next.
      ASSERT_EQ(records.size(), 1u) << c.what << ": one failure is logged";
      EXPECT_EQ(records[0].message, c.log) << c.what;
      EXPECT_EQ(records[0].level, log::Level::Debug) << c.what;
    }
  }
  log::reset_levels();
}

TEST(PoseConstraints, RollPitchYawTakesTheBranchOfItsMatrix) {
  struct Case {
    const char* what;
    // The order here is w, x, y, z, unlike the x, y, z, w of the poses in a frame.
    algorithms::QuatWxyz<double> q;
    std::array<float, 3> want;
  };
  // The square root of 0.5 is rounded up in double, so 2 * h * h lands just above 1. The
  // quaternion {h, 0, h, 0} then has R20 slightly below -1, outside the domain of an arcsine, and
  // must still give a pitch of 90 and not NaN.
  const double h = std::sqrt(0.5);
  // At a pitch of +90 or -90 degrees roll and yaw turn about the same line, so only their
  // combination is known. The expected values put all of it into roll and set yaw to 0.
  const Case cases[] = {
      {"identity", {1, 0, 0, 0}, {0, 0, 0}},
      {"no gimbal lock", algorithms::quat_from_rpy_deg(10.0, 20.0, 30.0), {10, 20, 30}},
      {"large angles", algorithms::quat_from_rpy_deg(-170.0, -80.0, 175.0), {-170, -80, 175}},
      {"pitch +90: R20 = -1", {0.5, 0.5, 0.5, -0.5}, {90, 90, 0}},
      {"pitch +90, other roll", {0.5, -0.5, 0.5, 0.5}, {-90, 90, 0}},
      {"R20 rounded below -1 is still pitch +90", {h, 0, h, 0}, {0, 90, 0}},
      {"pitch -90: R20 = +1", {0.5, 0.5, -0.5, 0.5}, {90, -90, 0}},
  };
  for (const auto& c : cases) {
    const auto rpy = rpy_deg(c.q);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(rpy[i], c.want[i], 1e-3) << c.what << " axis " << i;
  }
  // The NaN sits in w alone, and all three angles must still come out as NaN, with no ordinary
  // number left among them.
  for (const float v : rpy_deg({kNaN, 0, 0, 0})) EXPECT_TRUE(std::isnan(v)) << "a NaN quaternion has no angles";
}

TEST(PoseConstraints, OrientationIsNormalisedAndRelativeIsSeenFromA) {
  auto f = hand_frame();
  // Dividing by the length of 3 gives the identity. Without that step the matrix terms would be
  // scaled and the angles wrong.
  f.poses[1].pose.orientation = {0, 0, 0, 3};  // unnormalised identity
  const auto rpy = finger_rpy_deg(f, 1);
  for (float v : rpy) EXPECT_NEAR(v, 0, 1e-6);
  turn(f, 1, 0, 0, 40);
  turn(f, 2, 0, 0, 55);
  // Finger 2 seen from finger 1 is 55 - 40 = 15 degrees of yaw. Swapping the two fingers only
  // flips the sign.
  const auto rel = relative_rpy_deg(f, 1, 2);
  EXPECT_NEAR(rel[2], 15, 1e-3);
  EXPECT_NEAR(relative_rpy_deg(f, 2, 1)[2], -15, 1e-3);
  EXPECT_NEAR(finger_axis_angle_deg(f, 1, 2), 0, 1e-2) << "a turn about z keeps the z axis";
  // A pitch of 60 tilts finger 3's z axis by 60 degrees. Finger 1 is only turned about z, so its
  // own axis has not moved and the angle between the two is 60.
  turn(f, 3, 0, 60, 0);
  EXPECT_NEAR(finger_axis_angle_deg(f, 1, 3), 60, 1e-3);
}

}  // namespace
}  // namespace poses_test
}  // namespace zarn::sdk::calibrate
