// Typed values in their postcard form, the field map's inserters and readers, the numeric parameter reader and
// the shortest form of f32 values in JSON.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <zarn/nlohmann_json.hpp>

#include "zarn/sdk/execute/json_f32.hpp"
#include "zarn/sdk/execute/typed_value.hpp"

namespace zarn::sdk {
namespace typed_value_test {  // its own names in the unity unit it shares
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(TypedValue, ConstructorsTagAndEncodeInPostcard) {
  struct Case {
    const char* what;
    TypedValue value;
    std::uint16_t tag;
    Bytes bytes;
  };
  const Case cases[] = {
      {"u8 7", typed_value_from_u8(7), 1, {0x07}},
      {"u32 300", typed_value_from_u32(300), 3, {0xAC, 0x02}},
      {"u32 max", typed_value_from_u32(0xFFFFFFFF), 3, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"f32 1.0", typed_value_from_f32(1.0f), 9, {0x00, 0x00, 0x80, 0x3F}},
      {"f64 1.0", typed_value_from_f64(1.0), 10, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"bool true", typed_value_from_bool(true), 11, {0x01}},
      {"bool false", typed_value_from_bool(false), 11, {0x00}},
      {"string grüß", typed_value_from_string("grüß"), 12, {0x06, 'g', 'r', 0xC3, 0xBC, 0xC3, 0x9F}},
      {"empty string", typed_value_from_string(""), 12, {0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.schema_id, c.tag) << c.what;
    EXPECT_EQ(c.value.bytes, c.bytes) << c.what;
  }
  EXPECT_EQ(typed_value_as_u32(typed_value_from_u32(300)), 300u);
  EXPECT_EQ(typed_value_as_f32(typed_value_from_f32(1.0f)), 1.0f);
  EXPECT_EQ(typed_value_as_f64(typed_value_from_f64(-2.5)), -2.5);
  EXPECT_EQ(typed_value_as_bool(typed_value_from_bool(true)), true);
  EXPECT_EQ(typed_value_as_string(typed_value_from_string("grüß")), "grüß");
  EXPECT_EQ(typed_value_as_u8(typed_value_from_u8(7)), 7);
}

// What each reader makes of a value; none unless the tag is its own and the bytes decode from their start.
TEST(TypedValue, ReadersRefuseOtherTagsAndBadBytes) {
  using Reader = std::function<std::optional<double>(const TypedValue&)>;
  const auto as = [](auto reader) -> Reader {
    return [reader](const TypedValue& v) -> std::optional<double> {
      auto r = reader(v);
      if (!r) return std::nullopt;
      return static_cast<double>(*r);
    };
  };
  const Reader u8 = as(typed_value_as_u8), u16 = as(typed_value_as_u16), u32 = as(typed_value_as_u32),
               i32 = as(typed_value_as_i32), i64 = as(typed_value_as_i64), f32 = as(typed_value_as_f32),
               f64 = as(typed_value_as_f64), boolean = as(typed_value_as_bool);
  struct Case {
    const char* what;
    TypedValue value;
    Reader reader;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"a u32 read as f32", typed_value_from_u32(300), f32, std::nullopt},
      {"a u32 read as u16", typed_value_from_u32(300), u16, std::nullopt},
      {"an f32 read as f64", typed_value_from_f32(0.5f), f64, std::nullopt},
      {"a bool byte of 2", {11, {0x02}}, boolean, std::nullopt},
      {"a bool without bytes", {11, {}}, boolean, std::nullopt},
      {"an empty u8", {1, {}}, u8, std::nullopt},
      {"a u8 of three bytes: its first", {1, {9, 8, 7}}, u8, 9},
      {"a u16 under tag 2", {2, {0xAC, 0x02}}, u16, 300},
      {"a u16 varint beyond 16 bits", {2, {0xFF, 0xFF, 0x7F}}, u16, std::nullopt},
      {"a cut u32 varint", {3, {0x80}}, u32, std::nullopt},
      {"zigzag i32 -2 under tag 7", {7, {0x03}}, i32, -2},
      {"zigzag i32 150 under tag 7", {7, {0xAC, 0x02}}, i32, 150},
      {"tag 7 read as i64", {7, {0x03}}, i64, std::nullopt},
      {"zigzag i64 -1 under tag 8", {8, {0x01}}, i64, -1},
      {"zigzag i64 min under tag 8", {8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}, i64,
       static_cast<double>(std::numeric_limits<std::int64_t>::min())},
      {"tag 8 read as i32", {8, {0x01}}, i32, std::nullopt},
      {"an f32 of three bytes", {9, {0, 0, 0x80}}, f32, std::nullopt},
      {"an f64 of seven bytes", {10, {0, 0, 0, 0, 0, 0, 0xF0}}, f64, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.value), c.want) << c.what;

  EXPECT_EQ(typed_value_as_string({12, {0x02, 0xC3, 0x28}}), std::nullopt) << "invalid UTF-8";
  EXPECT_EQ(typed_value_as_string({12, {0x05, 'a'}}), std::nullopt) << "shorter than its length";
  EXPECT_EQ(typed_value_as_string({11, {0x01}}), std::nullopt) << "a bool is not text";
  EXPECT_EQ(typed_value_as_bool(typed_value_from_string("")), std::nullopt) << "a string's 00 is not false";
}

TEST(TypedFieldMap, InsertersReplaceAndReadersAnswerOnlyForTheirType) {
  auto map = typed_fields_new("calibrate");
  EXPECT_EQ(map.name, "calibrate");
  EXPECT_TRUE(map.fields.empty());
  map = typed_fields_with_u32(std::move(map), "frames", 12);
  map = typed_fields_with_string(std::move(map), "state", "collecting");
  map = typed_fields_with_f32(std::move(map), "variance", 0.25f);
  map = typed_fields_with_u8(std::move(map), "percent", 40);
  map = typed_fields_with_f64(std::move(map), "rest", 1.5);
  map = typed_fields_with_bool(std::move(map), "ok", false);
  map = typed_fields_with_string(std::move(map), "state", "done");  // the second value wins
  ASSERT_EQ(map.fields.size(), 6u);

  EXPECT_EQ(typed_fields_get_u32(map, "frames"), 12u);
  EXPECT_EQ(typed_fields_get_f32(map, "frames"), std::nullopt) << "a u32 is not an f32";
  EXPECT_EQ(typed_fields_get_string(map, "state"), "done");
  EXPECT_EQ(typed_fields_get_f32(map, "variance"), 0.25f);
  EXPECT_EQ(typed_fields_get_f64(map, "variance"), std::nullopt) << "no widening";
  EXPECT_EQ(typed_fields_get_u8(map, "percent"), 40);
  EXPECT_EQ(typed_fields_get_f64(map, "rest"), 1.5);
  EXPECT_EQ(typed_fields_get_bool(map, "ok"), false);

  EXPECT_EQ(typed_fields_get_string(map, "absent"), std::nullopt);
  EXPECT_EQ(typed_fields_get_bool(map, "absent"), std::nullopt);
  EXPECT_EQ(typed_fields_get_f64(map, "absent"), std::nullopt);
  EXPECT_EQ(typed_fields_get_f32(map, "absent"), std::nullopt);
  EXPECT_EQ(typed_fields_get_u8(map, "absent"), std::nullopt);
  EXPECT_EQ(typed_fields_get_u32(map, "absent"), std::nullopt);
}

TEST(TypedFieldMap, NumericParametersReadAsF64FromAnyNumberType) {
  TypedFields params = {
      {"f64", typed_value_from_f64(0.4)},
      {"f32", typed_value_from_f32(0.5f)},
      {"i64", {8, {0x03}}},
      {"u32", typed_value_from_u32(300)},
      {"i32", {7, {0x01}}},
      {"u8", typed_value_from_u8(1)},
      {"text", typed_value_from_string("1.0")},
      {"bad_f64", {10, {1, 2}}},
  };
  struct Case {
    const char* key;
    std::optional<double> want;
  };
  const Case cases[] = {{"f64", 0.4},         {"f32", 0.5},          {"i64", -2.0},
                        {"u32", 300.0},       {"i32", -1.0},         {"u8", std::nullopt},
                        {"text", std::nullopt}, {"bad_f64", std::nullopt}, {"absent", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(param_as_f64(params, c.key), c.want) << c.key;
}

TEST(TypedValue, JsonWritesAnF32InItsShortestForm) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {{0.06f, "0.06"}, {0.1f, "0.1"}, {1.0f, "1.0"}, {-3.25f, "-3.25"}, {1e-7f, "1e-07"},
                        {123456.79f, "123456.79"}};
  for (const auto& c : cases) {
    const auto v = json_f32(c.value);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(nlohmann::json(*v).dump(), c.text);
    EXPECT_EQ(static_cast<float>(*v), c.value) << "reads back as the same float";
  }
  EXPECT_EQ(nlohmann::json(static_cast<double>(0.06f)).dump(), "0.05999999865889549") << "what a plain widening writes";
  EXPECT_EQ(json_f32(std::nanf("")), std::nullopt);
  EXPECT_EQ(json_f32(std::numeric_limits<float>::infinity()), std::nullopt);
}

}  // namespace
}  // namespace typed_value_test
}  // namespace zarn::sdk
