/*
 * Pins the default joint limit table, the JSON document it agrees with, the mirroring of limits
 * for the other hand, and the rest pose derived from a set of limits. The document holds degrees
 * and the table radians, so loading the one has to reproduce the other exactly. Mirrored limits
 * are then fed to rest_pose, which shows that the limits alone decide the signs of the pose.
 * Malformed limits or documents end the process, which the last test checks.
 */
#include "zarn/gauge/algo/joint_limits.hpp"

#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>

#include "support.hpp"

namespace zarn::gauge {
namespace joint_limits_test {  // its own names in the unity unit it shares
namespace {

// Lower and upper bound in radians, one pair per thumb joint; in degrees -45..45, -35..50,
// -65..60, -15..100 and -15..95.
const std::vector<JointLimit> kThumb = {{-0.7853981633974483, 0.7853981633974483},
                                        {-0.6108652381980153, 0.8726646259971648},
                                        {-1.1344640137963142, 1.0471975511965976},
                                        {-0.2617993877991494, 1.7453292519943295},
                                        {-0.2617993877991494, 1.6580627893946132}};
// Shared by the four other fingers; in degrees -10..89.5, -35..45 and twice 0.5..89.5.
const std::vector<JointLimit> kFinger = {{-0.17453292519943295, 1.562069680534925},
                                         {-0.6108652381980153, 0.7853981633974483},
                                         {0.008726646259971648, 1.562069680534925},
                                         {0.008726646259971648, 1.562069680534925}};

TEST(JointLimits, DefaultTable) {
  const JointLimits l = default_joint_limits();
  EXPECT_EQ(l.fingers[0], kThumb);
  for (std::size_t f = 1; f < kFingerCount; ++f) EXPECT_EQ(l.fingers[f], kFinger);
}

TEST(JointLimits, BuiltInDocument) {
  const std::string doc = test::read_file(std::filesystem::path(GAUGE_DATA_DIR) / "joint_limits.json");
  // The byte count catches edits that parsing would not show, such as changed white space.
  EXPECT_EQ(doc.size(), 595u);
  // ordered_json keeps the keys in file order; plain json would sort them and the list below would
  // not match.
  const auto j = nlohmann::ordered_json::parse(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"description", "unit", "four_finger", "thumb"}));
  EXPECT_EQ(j["unit"], "degrees");
}

TEST(JointLimits, ThumbWithoutCmcRotTakesTheDefault) {
  auto doc = nlohmann::json::parse(test::read_file(std::filesystem::path(GAUGE_DATA_DIR) / "joint_limits.json"));
  doc["thumb"]["cmc_rot"] = {{"lower", -10.0}, {"upper", 20.0}};
  // Compared exactly, so the conversion must be this one multiplication by the degree factor.
  EXPECT_EQ(joint_limits_from_json(doc).fingers[0][0], (JointLimit{-10 * 0.017453292519943295, 20 * 0.017453292519943295}));
  doc["thumb"].erase("cmc_rot");
  doc["unit"] = "radians";  // never read: the values are degrees
  EXPECT_EQ(joint_limits_from_json(doc), default_joint_limits());
}

TEST(JointLimits, Mirror) {
  const JointLimits l = default_joint_limits();
  const JointLimits m = mirror_joint_limits(l);
  // A mirrored range is negated and its ends swapped to keep lower <= upper: -35..50 degrees
  // becomes -50..35.
  EXPECT_EQ(m.fingers[0][1], (JointLimit{-0.8726646259971648, 0.6108652381980153}));
  // This range is not symmetric, -65..60 degrees, so equality proves that the joint is left alone.
  EXPECT_EQ(m.fingers[0][2], l.fingers[0][2]);
  EXPECT_EQ(m.fingers[3][2], (JointLimit{-1.562069680534925, -0.008726646259971648}));
  EXPECT_EQ(m.fingers[3][1], l.fingers[3][1]);
  EXPECT_EQ(mirror_joint_limits(m), l);
}

TEST(JointLimits, RestPose) {
  const JointLimits l = default_joint_limits();
  EXPECT_EQ(rest_pose(0, l, 5), (std::vector<double>{0.0, 0.26, 0.0, 0.35, 0.17}));
  EXPECT_EQ(rest_pose(2, l, 4), (std::vector<double>{0.26, 0.0, 0.35, 0.17}));
  const JointLimits m = mirror_joint_limits(l);
  // The call names no hand side; only the mirrored limits turn 0.26, 0.35 and 0.17 negative.
  EXPECT_EQ(rest_pose(0, m, 5), (std::vector<double>{0.0, -0.26, 0.0, -0.35, -0.17}));
  EXPECT_EQ(rest_pose(4, m, 4), (std::vector<double>{-0.26, 0.0, -0.35, -0.17}));

  JointLimits odd = l;
  odd.fingers[1] = {{-1.0, -0.5}, {-0.9, -0.1}};  // both ranges negative
  odd.fingers[1].resize(2);
  // 0.26 mirrored is out of [-1, -0.5] so it is clamped; 0 is never negated but clamped; the two
  // joints without a pair keep the template; a longer joint count pads with 0.
  EXPECT_EQ(rest_pose(1, odd, 5), (std::vector<double>{-0.5, -0.1, 0.35, 0.17, 0.0}));
}

// EXPECT_DEATH runs its statement in a child process, so the test goes on after each abort. The
// DeathTest suffix makes googletest run this suite ahead of the ordinary ones.
TEST(JointLimitsDeathTest, Defects) {
  JointLimits bad = default_joint_limits();
  bad.fingers[2][0] = {1.0, -1.0};
  EXPECT_DEATH(rest_pose(2, bad, 4), "lower <= upper");
  auto doc = nlohmann::json::parse(test::read_file(std::filesystem::path(GAUGE_DATA_DIR) / "joint_limits.json"));
  doc["four_finger"]["pip"]["upper"] = "89.5";
  EXPECT_DEATH(joint_limits_from_json(doc), "four_finger.pip.upper is not a number");
  // Read afresh, so that the text value put into pip above cannot be what stops the second
  // document.
  doc = nlohmann::json::parse(test::read_file(std::filesystem::path(GAUGE_DATA_DIR) / "joint_limits.json"));
  doc["thumb"].erase("ip");
  EXPECT_DEATH(joint_limits_from_json(doc), "thumb.ip is missing");
}

}  // namespace
}  // namespace joint_limits_test
}  // namespace zarn::gauge
