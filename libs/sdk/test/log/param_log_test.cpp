// What the INFO line of a typed GET or SET shows of its value.

#include <gtest/gtest.h>

#include <cmath>

#include "zarn/runtime/log.hpp"
#include "zarn/sdk/log/param_log.hpp"

namespace zarn::sdk {
namespace param_log_test {  // its own names in the unity unit it shares
namespace {

TEST(ParamLog, PathClasses) {
  const std::pair<std::string_view, ParamLogClass> cases[] = {
      {"tactile.device_info", ParamLogClass::Value},    {"tactile/device_info", ParamLogClass::Value},
      {"left/hand_side", ParamLogClass::Value},          {"my_hand_side", ParamLogClass::None},
      {"joint_states", ParamLogClass::None},             {"hand_model_content", ParamLogClass::LengthOnly},
      {"calibration.hand_model_path", ParamLogClass::Value}, {"zone_map", ParamLogClass::LengthOnly},
      {"imu_mount.palm.b_palm", ParamLogClass::Value},   {"Hand_side", ParamLogClass::None},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(classify_param_log_path(path), want) << path;
}

TEST(ParamLog, TheValueTextCutByCharacters) {
  rt::log::Capture cap;  // every target enabled
  EXPECT_EQ(format_param_log("joint_states", 5), std::nullopt) << "no value for an unlisted path";
  EXPECT_EQ(format_param_log("hand_side", std::string("left")), "\"left\"");
  EXPECT_EQ(format_param_log("algorithms.tactile_binary.sensitivity", std::nanf("")), "null");
  EXPECT_EQ(format_param_log("hand_model_content", std::string("a\"b")), "(6 chars)") << "the JSON string form";

  const std::string exact(510, 'x');  // 512 characters with the quotes
  EXPECT_EQ(format_param_log("hand_side", exact), "\"" + exact + "\"");
  const std::string over(511, 'x');
  EXPECT_EQ(format_param_log("hand_side", over), "\"" + std::string(511, 'x') + "\u2026(513 chars)");

  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\u00e9";  // two bytes each
  const auto cut = format_param_log("hand_side", wide);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, "\"" + wide.substr(0, 511 * 2) + "\u2026(602 chars)") << "never inside a character";
}

}  // namespace
}  // namespace param_log_test
}  // namespace zarn::sdk
