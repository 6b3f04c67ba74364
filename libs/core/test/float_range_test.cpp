// A number beyond the finite range of a float field is refused by the JSON text and JSON value readers alike,
// naming where the field stands: read as the infinity it rounds to, it would be written back as null, which no
// reader takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/registry.hpp"

namespace zarn::core::schemas {
namespace float_range_test {  // its own names in the unity unit it shares
namespace {

const std::string kF32Range = "expected f32 (a finite value from -3.4028235e+38 to 3.4028235e+38)";

template <class T>
std::string text_error(std::string_view text) {
  auto r = from_json_text<T>(text);
  return r ? "(read)" : r.error().to_string();
}

template <class T>
std::string value_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "(no JSON: " + v.error().to_string() + ")";
  auto r = from_json_value<T>(*v);
  return r ? "(read)" : r.error().to_string();
}

const std::string kTransforms =
    R"({"transforms":[{"timestamp_us":1,"parent_frame_id":"a","child_frame_id":"b","translation":[0,0,2],)"
    R"("rotation":[0,0,0,1]},{"timestamp_us":2,"parent_frame_id":"a","child_frame_id":"b",)"
    R"("translation":[0,0,1],"rotation":{"x":0,"y":0,"z":-1e40,"w":1}}]})";

TEST(FloatRange, BothJsonReadersRefuseANumberBeyondAnF32FieldWithItsPath) {
  const std::string digits75 = "1" + std::string(74, '8');
  struct Case {
    std::string error;       // the JSON value reader's
    std::string text_error;  // the JSON text reader's: the same and the position
  };
  const auto pose = [](std::string_view text) {
    return Case{value_error<Pose>(text), text_error<Pose>(text)};
  };
  const auto expect = [](const Case& c, const std::string& error, std::string_view position) {
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(c.text_error, error + " at " + std::string(position));
  };
  expect(pose("[[" + digits75 + ",2,7],[1,0,2,7]]"),
         "invalid value: number `" + digits75 + "` at `position[0]`, " + kF32Range, "line 1 column 77");
  expect(pose(R"({"orientation":{"x":0,"y":0,"z":0,"w":-3.5e38},"position":[1,2,3]})"),
         "invalid value: number `-3.5e38` at `orientation.w`, " + kF32Range, "line 1 column 45");
  expect({value_error<FrameTransforms>(kTransforms), text_error<FrameTransforms>(kTransforms)},
         "invalid value: number `-1e40` at `transforms[1].rotation.z`, " + kF32Range, "line 1 column 236");
  expect({value_error<std::vector<float>>("[1,2,1e39]"), text_error<std::vector<float>>("[1,2,1e39]")},
         "invalid value: number `1e39` at `[2]`, " + kF32Range, "line 1 column 9");
  expect({value_error<float>("1e39"), text_error<float>("1e39")}, "invalid value: number `1e39`, " + kF32Range,
         "line 1 column 4");

  // Within the range: the largest f32, a text that rounds to it, and a magnitude too small that reads as zero.
  for (const std::string_view kept : {"3.4028235e38", "3.40282356e38", "-3.4028235e38", "1e-50", "-1e-50"}) {
    EXPECT_EQ(value_error<float>(kept), "(read)") << kept;
    EXPECT_EQ(text_error<float>(kept), "(read)") << kept;
  }
  EXPECT_EQ(from_json_text<float>("1e-50"), 0.0f);
  // An f64 field takes what an f32 field refuses; the text reader's own bound stays the f64 range.
  EXPECT_EQ(from_json_text<double>("1e39"), 1e39);
  EXPECT_EQ(text_error<double>("1e400"), "number out of range at line 1 column 5");
  // Another failure inside the same records keeps its text: only this one names the path.
  EXPECT_EQ(value_error<Pose>(R"({"orientation":{"x":0,"y":0,"z":0,"w":null},"position":[1,2,3]})"),
            "invalid type: null, expected f32");
}

}  // namespace
}  // namespace float_range_test
}  // namespace zarn::core::schemas
