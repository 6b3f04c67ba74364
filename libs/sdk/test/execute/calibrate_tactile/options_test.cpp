// The tactile calibration's options: defaults, the accepted number types, and the first refused option's message.
#include <gtest/gtest.h>

#include <limits>

#include "execute/executors/calibrate_tactile/options.hpp"

namespace zarn::sdk::calibrate_tactile {
namespace {

struct Param {
  std::string key;
  TypedValue value;
};

TypedFields fields(std::vector<Param> params) {
  TypedFields out;
  // A key given twice keeps its last value. The list is taken by value, so its strings can be
  // moved out.
  for (auto& p : params) out.insert_or_assign(std::move(p.key), std::move(p.value));
  return out;
}

TEST(TactileOptions, AbsentOptionsTakeTheirDefaults) {
  auto o = read_tactile_options({});
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->seconds_per_pose, 30.0F);
  EXPECT_EQ(o->epochs, 60u);
  EXPECT_TRUE(o->install);
  // No default number stands in for the sensitivity; an absent one stays empty.
  EXPECT_FALSE(o->sensitivity);
}

TEST(TactileOptions, AcceptedValues) {
  struct Case {
    const char* what;
    std::vector<Param> params;
    TactileOptions expected;
  };
  // The expected fields are seconds, epochs, install and sensitivity, in that order. Both upper
  // limits are inclusive. A value of the wrong type is ignored instead of refused, so epochs "5"
  // leaves 60 and install "false" leaves true. The smallest subnormal is still above 0, but would
  // turn into 0 if narrowed to float. In the last row the text sensitivity counts as absent before
  // the rule that ties it to install is applied, so the pair passes.
  const std::vector<Case> cases = {
      {"the upper limits",
       {{"seconds_per_pose", typed_value_from_f64(3600)}, {"epochs", typed_value_from_f64(10000)}},
       {3600.0F, 10000, true, {}}},
      {"a u32 number of seconds", {{"seconds_per_pose", typed_value_from_u32(45)}}, {45.0F, 60, true, {}}},
      {"f32 epochs", {{"epochs", typed_value_from_f32(3)}}, {30.0F, 3, true, {}}},
      {"epochs as a string count as absent", {{"epochs", typed_value_from_string("5")}}, {30.0F, 60, true, {}}},
      {"install as a string still installs", {{"install", typed_value_from_string("false")}}, {30.0F, 60, true, {}}},
      {"install false", {{"install", typed_value_from_bool(false)}}, {30.0F, 60, false, {}}},
      {"a subnormal sensitivity",
       {{"sensitivity", typed_value_from_f64(std::numeric_limits<double>::denorm_min())}},
       {30.0F, 60, true, std::numeric_limits<double>::denorm_min()}},
      {"a sensitivity that is not a number counts as absent, also with install false",
       {{"install", typed_value_from_bool(false)}, {"sensitivity", typed_value_from_string("x")}},
       {30.0F, 60, false, {}}},
  };
  for (const auto& c : cases) {
    auto o = read_tactile_options(fields(c.params));
    ASSERT_TRUE(o) << c.what << ": " << o.error().to_string();
    EXPECT_EQ(o->seconds_per_pose, c.expected.seconds_per_pose) << c.what;
    EXPECT_EQ(o->epochs, c.expected.epochs) << c.what;
    EXPECT_EQ(o->install, c.expected.install) << c.what;
    // Compares optionals, so an empty one matches only an empty one, and a set one must match to
    // the last bit.
    EXPECT_EQ(o->sensitivity, c.expected.sensitivity) << c.what;
  }
}

TEST(TactileOptions, TheFirstRefusedOptionIsReported) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<Param> params;
    std::string text;
  };
  // The first row breaks two options and expects only the message on seconds_per_pose. NaN fails
  // each comparison, so finiteness has to be tested before the range, or NaN seconds would be
  // reported as not above 0; likewise infinite epochs are called not finite, not too many. The
  // last row gives a valid sensitivity, which is refused only because install is false.
  const std::vector<Case> cases = {
      {{{"seconds_per_pose", typed_value_from_f64(0)}, {"epochs", typed_value_from_f64(2.5)}},
       "calibrate_tactile: seconds_per_pose must be > 0"},
      {{{"seconds_per_pose", typed_value_from_f64(3600.5)}}, "calibrate_tactile: seconds_per_pose must be ≤ 3600"},
      {{{"seconds_per_pose", typed_value_from_f64(nan)}}, "calibrate_tactile: seconds_per_pose must be finite"},
      {{{"epochs", typed_value_from_f64(2.5)}}, "calibrate_tactile: epochs must be a whole number"},
      {{{"epochs", typed_value_from_f64(0)}}, "calibrate_tactile: epochs must be ≥ 1"},
      {{{"epochs", typed_value_from_f64(10001)}}, "calibrate_tactile: epochs must be ≤ 10000"},
      {{{"epochs", typed_value_from_f64(20000)}}, "calibrate_tactile: epochs must be ≤ 10000"},
      {{{"epochs", typed_value_from_f64(inf)}}, "calibrate_tactile: epochs must be finite"},
      {{{"sensitivity", typed_value_from_f64(0)}}, "calibrate_tactile: sensitivity must be positive and finite"},
      {{{"sensitivity", typed_value_from_f64(nan)}}, "calibrate_tactile: sensitivity must be positive and finite"},
      {{{"sensitivity", typed_value_from_f64(inf)}}, "calibrate_tactile: sensitivity must be positive and finite"},
      {{{"install", typed_value_from_bool(false)}, {"sensitivity", typed_value_from_f64(1.5)}},
       "calibrate_tactile: sensitivity only applies when install=true"},
  };
  for (const auto& c : cases) {
    auto o = read_tactile_options(fields(c.params));
    // Has to be fatal, as error() may not be read on a result that holds options.
    ASSERT_FALSE(o) << c.text;
    EXPECT_EQ(o.error(), SdkError::internal(c.text));
    // The stored text starts with the executor's name; the prefix is added only when the error is
    // printed, so both forms are checked.
    EXPECT_EQ(o.error().to_string(), "Internal error: " + c.text);
  }
}

}  // namespace
}  // namespace zarn::sdk::calibrate_tactile
