/*
 * Checks the untyped parameter tables in two layers: dotted key paths into nested tables, and the
 * TOML text those tables are written to and read from. The path tests build a table in memory,
 * change it through set, remove and prune, and look at what is left after each step. The text
 * tests compare either a full write and read cycle or the exact output and error texts. The cycle
 * relies on the equality rules of ParamValue, which have a test of their own. Each test builds its
 * own data, so their order does not matter.
 */
#include "zarn/sdk/params/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "params/support.hpp"

namespace zarn::sdk {
namespace value_test {  // its own names in the unity unit it shares
namespace {

// A parse error is recorded as a failure and an empty table returned, so the caller's comparison
// still runs.
ParamTable parse(std::string_view text) {
  auto t = read_toml_document(text);
  EXPECT_TRUE(t) << t.error();
  return t ? *t : ParamTable{};
}

TEST(ParamTablePath, GetSetAndRemoveWalkNestedTables) {
  ParamTable t;
  // Setting a path creates the tables on the way, here `calibration`.
  ASSERT_TRUE(param_table_set_path(t, "calibration.hand_model_path", "/m.urdf"));
  ASSERT_TRUE(param_table_set_path(t, "top", 1));
  EXPECT_EQ(param_table_get_path(t, "calibration.hand_model_path"), ParamValue("/m.urdf"));
  EXPECT_EQ(param_table_get_path(t, "calibration"), ParamValue(ParamTable{{"hand_model_path", "/m.urdf"}}));
  EXPECT_EQ(param_table_get_path(t, "calibration.missing"), std::nullopt);
  // A value before the last part is no table to walk into.
  EXPECT_EQ(param_table_get_path(t, "top.x"), std::nullopt);
  // Empty parts are parts like any other.
  ASSERT_TRUE(param_table_set_path(t, "a..b", true));
  // The path splits into "a", an empty part and "b". "a." on the next line therefore ends at the
  // table under the empty key, which exists.
  EXPECT_EQ(param_table_get_path(t, "a..b"), ParamValue(true));
  EXPECT_TRUE(param_table_get_path(t, "a.").has_value());

  // Removing gives back the value taken out, and nullopt once nothing is there.
  EXPECT_EQ(param_table_remove_path(t, "calibration.hand_model_path"), ParamValue("/m.urdf"));
  EXPECT_EQ(param_table_remove_path(t, "calibration.hand_model_path"), std::nullopt);
  // The emptied table stays until pruning.
  EXPECT_EQ(param_table_get_path(t, "calibration"), ParamValue(ParamTable{}));
  prune_empty_tables(t);
  EXPECT_EQ(param_table_get_path(t, "calibration"), std::nullopt);
}

TEST(ParamTablePath, WriteThroughAValueIsRefusedAndChangesNothing) {
  ParamTable t;
  ASSERT_TRUE(param_table_set_path(t, "a", 2));
  // A copy to compare with: a refused write must not leave a half-made path behind.
  const ParamTable before = t;
  // Both keys meet the value 2 at `a`, whether one or two parts are still to come.
  for (const std::string_view key : {"a.b", "a.b.c"}) {
    const auto r = param_table_set_path(t, key, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Invalid data: path conflict: expected table but found value");
    EXPECT_EQ(t, before);
  }
  // Replacing the value itself is fine.
  ASSERT_TRUE(param_table_set_path(t, "a", ParamTable{}));
  // The same key that was refused above now works, because `a` holds a table.
  ASSERT_TRUE(param_table_set_path(t, "a.b", "x"));
}

TEST(ParamValue, NanEqualsNanSoACopyIsNeverAChange) {
  const ParamValue nan = std::numeric_limits<double>::quiet_NaN();
  // This uses the equality of ParamValue. Two plain doubles holding NaN would compare unequal.
  EXPECT_EQ(nan, nan);
  // Integer and float are different kinds even when the numbers agree. as_number() bridges the two
  // but does not parse text.
  EXPECT_NE(ParamValue(1), ParamValue(1.0));
  EXPECT_EQ(ParamValue(1).as_number(), 1.0);
  EXPECT_EQ(ParamValue("1").as_number(), std::nullopt);
}

TEST(TomlText, EveryValueKindReadsBackAsWritten) {
  ParamTable inner{{"k", 1}, {"needs quotes", "v"}};
  // Picks values that are easy to lose in text: quotes and control characters, an empty key, a key
  // with a dot that must not split into two, both int64 limits, the smallest positive double
  // 5e-324, date-times with parts left out, and empty arrays and tables.
  const ParamTable t{
      {"text", "quote \" backslash \\ newline \n tab \t bell \x07 del \x7f é \xe2\x82\xac"},
      {"", "empty key"},
      {"dotted.key", 1},
      {"ints", ParamArray{0, -1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}},
      {"floats", ParamArray{0.1, 1.0, -0.0, 1e300, 5e-324, -2.5, std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}},
      {"flags", ParamArray{true, false}},
      {"when",
       ParamArray{
           ParamDateTime{ParamDate{2026, 3, 1}, ParamTime{9, 15, 2, 418733210}, 0},
           ParamDateTime{ParamDate{2026, 3, 1}, ParamTime{9, 15, 2, 0}, -330},
           ParamDateTime{ParamDate{2026, 3, 1}, ParamTime{23, 59, 59, 500000000}, std::nullopt},
           ParamDateTime{ParamDate{1979, 5, 27}, std::nullopt, std::nullopt},
           ParamDateTime{std::nullopt, ParamTime{7, 32, 0, 999}, std::nullopt},
       }},
      {"mixed", ParamArray{1, "x", ParamArray{}, ParamTable{}, inner}},
      {"table",
       ParamTable{{"plain", 1}, {"sub", ParamTable{{"deep", ParamTable{{"x", "y"}}}}}, {"empty", ParamTable{}}}},
  };
  const auto text = write_toml_document(t);
  ASSERT_TRUE(text) << text.error();
  // One comparison covers all kinds. It works only because a NaN equals a NaN here, and since 1
  // differs from 1.0 it also shows that whole floats come back as floats.
  EXPECT_EQ(parse(*text), t) << *text;
}

TEST(TomlText, TextThatIsNotUtf8IsRefused) {
  // A byte that never occurs in UTF-8, an overlong form, a surrogate and a sequence cut short.
  for (const std::string bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "abc\xe2\x82"}) {
    // The error names the keys down to the list but not the index within it.
    EXPECT_EQ(write_toml_document({{"t", ParamTable{{"k", ParamArray{bad}}}}}).error(),
              "text at 't.k' is not valid UTF-8");
    // A key must be valid UTF-8 just like a value.
    EXPECT_FALSE(write_toml_document({{bad, 1}}));
  }
}

TEST(TomlText, ValuesBeforeSubTablesKeysInByteOrderShortestFloats) {
  const ParamTable t{
      {"visualization", ParamTable{{"waist_to_wrist_offset", ParamTable{{"rpy", ParamArray{0.0, 0.0, -85.0}},
                                                                        {"position", ParamArray{0.1, 0.12, 0.05}}}}}},
      {"calibration", ParamTable{{"hand_model_path", "/models/left.urdf"}}},
      {"algorithms", ParamTable{{"tactile_binary", ParamTable{{"sensitivity", 1.5}}}}},
      {"Zebra", 1},
      {"apple", 2},
  };
  // Root values must come first, since in TOML a key after a header belongs to that table. "Zebra"
  // precedes "apple" because capitals have lower byte values. `algorithms` holds nothing but a
  // sub-table and gets no header of its own.
  EXPECT_EQ(*write_toml_document(t),
            "Zebra = 1\n"
            "apple = 2\n"
            "\n"
            "[algorithms.tactile_binary]\n"
            "sensitivity = 1.5\n"
            "\n"
            "[calibration]\n"
            "hand_model_path = \"/models/left.urdf\"\n"
            "\n"
            "[visualization.waist_to_wrist_offset]\n"
            "position = [0.1, 0.12, 0.05]\n"
            "rpy = [0.0, 0.0, -85.0]\n");
}

TEST(TomlText, AFaultNamesItsLine) {
  const auto r = read_toml_document("a = 1\nb = \nc = 2\n");
  ASSERT_FALSE(r);
  // "b = " takes up four columns, so the missing value is reported at column 5.
  EXPECT_NE(r.error().find("(line 2, column 5)"), std::string::npos) << r.error();
  // A repeated key is an error; the later value does not win.
  EXPECT_FALSE(read_toml_document("a = 1\na = 2\n"));
  EXPECT_FALSE(read_toml_document("k = \"\xff\"\n"));
}

}  // namespace
}  // namespace value_test
}  // namespace zarn::sdk
