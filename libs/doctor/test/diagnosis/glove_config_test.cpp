/*
 * Checks how optional JSON text becomes a glove configuration, and which values are refused with
 * which words. The parsing tests send text through parse_glove_config and compare either the
 * resulting floats or the error string. The last test fills a ZarnGloveConfig by hand and calls
 * validate_glove_config directly, because JSON has no way to write NaN. The tests share no state,
 * so they can run in any order.
 */
#include "zarn/doctor/diagnosis/device/zarn_glove/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zarn::doctor {
namespace glove_config_test {  // its own names in the unity unit it shares
namespace {

TEST(GloveConfig, DefaultsFromNoValueAndEmptyObjects) {
  // Absent text, an empty object, an object of unknown keys and an empty array must all give the
  // same defaults. The unknown keys hold a nested null and a mixed array, so skipping has to cope
  // with whole values, not just scalars.
  for (const std::optional<std::string_view> text :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"{}"},
        std::optional<std::string_view>{R"({"other": [1, {"x": null}], "more": "x"})"},
        std::optional<std::string_view>{"[]"}}) {
    const auto c = parse_glove_config(text);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->emf.amp_low, 0.5F);
    EXPECT_EQ(c->emf.fail_ratio, 0.5F);
    EXPECT_EQ(c->tactile.high_threshold, 0.5F);
    // The F suffix matters here: 0.001 has no exact binary form, so a float field would not
    // compare equal to the double literal.
    EXPECT_EQ(c->tactile.low_threshold, 0.001F);
    EXPECT_EQ(c->tactile.outlier_threshold, 0.25F);
    EXPECT_EQ(c->tactile.persist_min_ratio, 0.8F);
    EXPECT_EQ(c->tactile.stuck_eps_std, 0.00001F);
    EXPECT_EQ(c->tactile.bad_line_threshold, 0.5F);
  }
}

TEST(GloveConfig, GivenValuesAndArrayForms) {
  // Object and array forms mix freely: [0.4] fills amp_low by position and leaves fail_ratio at
  // its default. The integer 1 is accepted for a float, and the unknown zzz inside a known section
  // is ignored.
  auto c = parse_glove_config(R"({"tactile": {"outlier_threshold": 1, "zzz": [1, 2]}, "emf": [0.4]})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->tactile.outlier_threshold, 1.0F);
  EXPECT_EQ(c->tactile.high_threshold, 0.5F);
  EXPECT_EQ(c->emf.amp_low, 0.4F);
  EXPECT_EQ(c->emf.fail_ratio, 0.5F);

  // With arrays at both levels, position alone decides: emf comes first, then tactile. [0.9, 0,
  // 0.3] sets high, low and outlier, and persist_min_ratio keeps its 0.8.
  c = parse_glove_config(R"([[0.1, 1], [0.9, 0, 0.3]])");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->emf.amp_low, 0.1F);
  EXPECT_EQ(c->emf.fail_ratio, 1.0F);
  EXPECT_EQ(c->tactile.high_threshold, 0.9F);
  EXPECT_EQ(c->tactile.low_threshold, 0.0F);
  EXPECT_EQ(c->tactile.outlier_threshold, 0.3F);
  EXPECT_EQ(c->tactile.persist_min_ratio, 0.8F);

  // Negative zero compares equal to zero, so it passes the >= 0 rule. EXPECT_EQ could not tell the
  // two apart, hence signbit.
  c = parse_glove_config(R"({"tactile": {"low_threshold": -0.0}, "emf": {"fail_ratio": 0}})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(std::signbit(c->tactile.low_threshold));
}

TEST(GloveConfig, Errors) {
  struct Case {
    const char* text;
    std::string error;  // the whole text, or with a trailing '*' its start
  };
  // Range errors print the value after conversion to float: 1e39 is beyond the float maximum of
  // about 3.4e38 and shows as inf. When both sections hold a bad value, the emf one is reported.
  const Case cases[] = {
      {R"({"emf": {"fail_ratio": 1.5}})", "emf.fail_ratio must be a finite ratio in [0, 1], got 1.5"},
      {R"({"emf": {"fail_ratio": -1e-3}})", "emf.fail_ratio must be a finite ratio in [0, 1], got -0.001"},
      {R"({"tactile": {"low_threshold": -1}})", "tactile.low_threshold must be a finite value >= 0, got -1"},
      {R"({"tactile": {"high_threshold": 1e39}})", "tactile.high_threshold must be a finite value >= 0, got inf"},
      {R"({"tactile": {"stuck_eps_std": -1e39}})", "tactile.stuck_eps_std must be a finite value >= 0, got -inf"},
      {R"({"emf": {"amp_low": -1}, "tactile": {"bad_line_threshold": 2}})",
       "emf.amp_low must be a finite value >= 0, got -1"},
      {"null", "invalid doctor config JSON: invalid type: null, expected struct ZarnGloveConfig"},
      {"0.5", "invalid doctor config JSON: invalid type: number 0.5, expected struct ZarnGloveConfig"},
      {R"("x")", "invalid doctor config JSON: invalid type: string \"x\", expected struct ZarnGloveConfig"},
      {R"({"tactile": {"low_threshold": 0.1, "low_threshold": 0.2}})",
       "invalid doctor config JSON: duplicate field `low_threshold`"},
      {R"({"emf": [0.4, 0.5, 0.6]})", "invalid doctor config JSON: trailing value in EmfConfig: expected at most 2 values"},
      {R"([{}, {}, {}])", "invalid doctor config JSON: trailing value in ZarnGloveConfig: expected at most 2 values"},
      {R"({"emf": {"amp_low": "0.4"}})", "invalid doctor config JSON: invalid type: string \"0.4\", expected f32"},
      {R"({"emf": {"amp_low": true}})", "invalid doctor config JSON: invalid type: boolean `true`, expected f32"},
      {R"({"emf": {"amp_low": null}})", "invalid doctor config JSON: invalid type: null, expected f32"},
      {R"({"emf": {"amp_low": [1]}})", "invalid doctor config JSON: invalid type: sequence, expected f32"},
      {R"({"emf": 3})", "invalid doctor config JSON: invalid type: number 3, expected struct EmfConfig"},
      {R"({"tactile": null})", "invalid doctor config JSON: invalid type: null, expected struct TactileConfig"},
      {R"({"emf": {)", "invalid doctor config JSON: *"},
      {"", "invalid doctor config JSON: *"},
  };
  for (const auto& c : cases) {
    // The empty string is a text that fails to parse, unlike the absent value, which gives
    // defaults.
    const auto r = parse_glove_config(c.text);
    ASSERT_FALSE(r) << c.text;
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error();
      // c.error still counts its '*', so the message must run at least two characters past the
      // prefix, which rules out an error without detail.
      EXPECT_GT(r.error().size(), c.error.size());
    } else {
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(GloveConfig, ValidateRejectsNotANumberAndAcceptsBounds) {
  ZarnGloveConfig c;
  // Every ordered comparison with NaN is false, so a check that only looked for values below 0 or
  // above 1 would let it through.
  c.tactile.persist_min_ratio = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(validate_glove_config(c).error(), "tactile.persist_min_ratio must be a finite ratio in [0, 1], got NaN");
  // Both limits are inclusive: a ratio of exactly 1 and a threshold of exactly 0 are valid.
  c.tactile.persist_min_ratio = 1.0F;
  c.tactile.stuck_eps_std = 0.0F;
  EXPECT_TRUE(validate_glove_config(c));
  c.tactile.stuck_eps_std = -0.00001F;
  EXPECT_EQ(validate_glove_config(c).error(), "tactile.stuck_eps_std must be a finite value >= 0, got -0.00001");
}

}  // namespace
}  // namespace glove_config_test
}  // namespace zarn::doctor
