/*
 * Checks the built-in skeleton documents and the parser that turns such a document into a
 * HandModel. Most cases start from the built-in text, change one thing, and either compare the
 * parsed model with an equally changed built-in model or look for a certain message in the error's
 * cause. Edits go through a JSON tree where the result is still a valid document; defects a tree
 * cannot hold, such as repeated keys, are made by replacing text.
 */
#include "zarn/gauge/algo/skeleton.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <zarn/nlohmann_json.hpp>
#include <string>

namespace zarn::gauge {
namespace skeleton_test {  // its own names in the unity unit it shares
namespace {

using Doc = nlohmann::ordered_json;

// Keeps the document's key order, so a dumped edit differs from the built-in text in little more
// than number format and the edited place.
Doc builtin_doc() { return Doc::parse(builtin_skeleton(false)); }

HandModel builtin_model() {
  auto m = parse_skeleton_json(builtin_skeleton(false));
  EXPECT_TRUE(m.has_value());
  return *m;
}

// Lengths and layout are pinned because skeleton_replaced searches for exact pieces of this text,
// line breaks and three-decimal numbers included.
TEST(BuiltinSkeleton, TextsHaveTheirLengths) {
  EXPECT_EQ(builtin_skeleton(false).size(), 2980u);
  EXPECT_EQ(builtin_skeleton(true).size(), 2985u);
  // Pretty-printed with two spaces, numbers with three decimals.
  EXPECT_TRUE(builtin_skeleton(false).starts_with("{\n  \"overrides\": {\n    \"emfBase\": {\n      \"pos\": [\n"
                                                  "        0.000,\n        -30.000,\n"));
}

TEST(BuiltinSkeleton, ModelsCarryTheTabledValues) {
  struct Finger {
    Vec3 meta_off, meta_on;
    Bones bones;
    Vec3 rx, rx_rpy;
  };
  // One row per finger in the order of finger(f), thumb first. Only the metacarpal position has
  // two columns, since it is the only value that depends on the variant.
  const Finger table[] = {
      {{34.434, 0, -28.893}, {16.660, 8.130, -17.017}, {40.0, 34.0, 30.0}, {-2, -3, 15}, {0, 0, -0.4}},
      {{29.434, 0, -91.917}, {20.353, -3.360, -70.679}, {44.1, 22.8, 26.0}, {0, -5, 15}, {0, 0, 0}},
      {{0, 0, -89.544}, {-1.473, -8.340, -73.903}, {45.5, 26.0, 27.5}, {0, -5, 15}, {0, 0, 0}},
      {{-13.712, 0, -84.429}, {-21.879, -5.626, -64.714}, {45.7, 26.0, 26.8}, {0, -5, 15}, {0, 0, 0}},
      {{-34.001, 0, -74.281}, {-39.145, -0.761, -54.041}, {33.0, 18.0, 26.0}, {0, -5, 15}, {0, 0, 0}},
  };
  for (bool variant : {false, true}) {
    auto m = parse_skeleton_json(builtin_skeleton(variant));
    ASSERT_TRUE(m.has_value()) << m.error().chain();
    // The document's emfBase is the transmitter in the hand frame; the model holds its inverse.
    EXPECT_EQ(m->emf_tx_pos, Vec3(0, 30, 45));
    EXPECT_EQ(m->emf_tx_rpy, Vec3(0, 0, 0));
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      SCOPED_TRACE(f);
      const FingerModel& fm = m->finger(f);
      EXPECT_EQ(fm.meta_pos, variant ? table[f].meta_on : table[f].meta_off);
      EXPECT_EQ(fm.bones, table[f].bones);
      EXPECT_EQ(fm.emf_rx_pos, table[f].rx);
      EXPECT_EQ(fm.emf_rx_rpy, table[f].rx_rpy);
    }
  }
}

// A change to the document paired with the change it should cause in the model. Both start from
// the built-in hand, and an edit that should have no effect pairs with same.
struct Accepted {
  const char* name;
  std::function<void(Doc&)> edit;
  std::function<void(HandModel&)> expect;  // how the model differs from the built-in one
};

TEST(ParseSkeleton, AcceptedVariants) {
  // The return type is spelled out because a plain lambda would return a copy, and the edits would
  // then miss the document.
  const auto idx = [](Doc& d) -> Doc& { return d["overrides"]["fingers"]["index"]; };
  const auto same = [](HandModel&) {};
  const Accepted cases[] = {
      {"without meta and metadata", [](Doc& d) { d.erase("meta"); d.erase("metadata"); }, same},
      {"meta and metadata null", [](Doc& d) { d["meta"] = nullptr; d["metadata"] = nullptr; }, same},
      {"meta without data_dir", [](Doc& d) { d["meta"].erase("data_dir"); }, same},
      {"integers for numbers", [](Doc& d) { d["overrides"]["emfBase"]["pos"] = {0, -30, -45}; }, same},
      {"coilRPY absent", [&](Doc& d) { idx(d).erase("coilRPY"); }, same},
      {"coilRPY null", [&](Doc& d) { idx(d)["coilRPY"] = nullptr; }, same},
      {"coilRpy spelling",
       [&](Doc& d) {
         // The old spelling has to go first; both together count as a repeated field and are
         // refused.
         idx(d).erase("coilRPY");
         idx(d)["coilRpy"] = {1, 2, 3};
       },
       [](HandModel& m) { m.fingers[0].emf_rx_rpy = {1, 2, 3}; }},
      {"unlisted keys are skipped",
       [&](Doc& d) {
         d["extra"] = {{"anything", {1, "two", nullptr}}};
         d["overrides"]["emfBase"]["note"] = "x";
         d["overrides"]["fingers"]["sixth"] = 6;
         // The same key with a text value is refused in the thumb. In the other fingers it is just
         // another unlisted key, as is the incomplete couplingK below.
         idx(d)["cmcRotOffset"] = "not a number, and not read in a finger";
         idx(d)["couplingK"] = {{"K_FLEX", 1}};
       },
       same},
      {"thumb extras well-formed",
       [](Doc& d) {
         // These thumb values have to be well-formed, yet the model comes out unchanged.
         d["overrides"]["fingers"]["thumb"]["cmcRotOffset"] = 0.25;
         d["overrides"]["fingers"]["thumb"]["couplingK"] = {{"K_FLEX", 1}, {"K_ABD", 2}, {"K_CROSS", 3}};
       },
       same},
      {"thumb extras null",
       [](Doc& d) {
         d["overrides"]["fingers"]["thumb"]["cmcRotOffset"] = nullptr;
         d["overrides"]["fingers"]["thumb"]["couplingK"] = nullptr;
       },
       same},
      {"metacarpal rpy is not used", [&](Doc& d) { idx(d)["metacarpal"]["rpy"] = {0.5, -0.5, 1.5}; }, same},
      {"zero and negative lengths pass through",
       [&](Doc& d) { idx(d)["bones"]["middle"] = -3; idx(d)["bones"]["distal"] = 0; },
       [](HandModel& m) { m.fingers[0].bones.middle = -3; m.fingers[0].bones.distal = 0; }},
      {"emfBase rotated",
       [](Doc& d) { d["overrides"]["emfBase"]["rpy"] = {0, 0, 1.5707963267948966}; },
       [](HandModel& m) {
         // With a quarter turn about Z the inverse is about (30, 0, 45) with a yaw of -90°. It is
         // computed by pose_inverse rather than written out because the models are compared
         // exactly and the rounding has to agree.
         const PoseRpy inv = pose_inverse({0, -30, -45}, {0, 0, 1.5707963267948966});
         m.emf_tx_pos = inv.pos;
         m.emf_tx_rpy = inv.rpy;
       }},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own fresh copy, so no change carries over to the next one.
    Doc d = builtin_doc();
    c.edit(d);
    auto got = parse_skeleton_json(d.dump(2));
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    HandModel want = builtin_model();
    c.expect(want);
    // Compares the whole model, so an edit that leaks into another finger or field also fails.
    EXPECT_EQ(*got, want);
  }
}

// A document that must be rejected and a piece of the expected cause. The text is built only when
// its case runs, so a failure while building it is logged under the case's name.
struct Refused {
  const char* name;
  std::function<std::string()> text;
  const char* cause;  // a part of the reader's own message
};

// For defects that a JSON tree can still represent: missing keys, wrong types and wrong lengths.
std::string edited(const std::function<void(Doc&)>& edit) {
  Doc d = builtin_doc();
  edit(d);
  return d.dump(2);
}

// Replaces the first occurrence of `from` in the built-in text.
std::string skeleton_replaced(std::string_view from, std::string_view to) {
  std::string s(builtin_skeleton(false));
  // Stops at the first match. If the piece is not found, the check logs it and replace throws
  // std::out_of_range, so a stale pattern cannot pass unnoticed.
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(ParseSkeleton, RefusedDocuments) {
  // Required fields are demanded even when their value has no effect, as with the metacarpal rpy.
  // Skipped parts are still read in full: a repeated key inside metadata is found, and so is
  // excessive nesting under an unlisted key. The 5000 open brackets are never closed, but the
  // depth limit is hit before the end of the text. A number beyond the range of a double is an
  // error here, not infinity.
  const Refused cases[] = {
      {"not JSON", [] { return std::string("hand: right"); }, "expected value at line 1 column 1"},
      {"empty", [] { return std::string(); }, "EOF"},
      {"trailing text", [] { return std::string(builtin_skeleton(false)) + " {}"; }, "trailing characters"},
      {"not an object", [] { return std::string("[1, 2]"); }, "invalid type: an array"},
      {"missing overrides", [] { return edited([](Doc& d) { d.erase("overrides"); }); },
       "missing field `overrides`"},
      {"missing a finger", [] { return edited([](Doc& d) { d["overrides"]["fingers"].erase("pinky"); }); },
       "missing field `pinky`"},
      {"missing a bone",
       [] { return edited([](Doc& d) { d["overrides"]["fingers"]["ring"]["bones"].erase("distal"); }); },
       "missing field `distal`"},
      {"missing metacarpal rpy",
       [] { return edited([](Doc& d) { d["overrides"]["fingers"]["ring"]["metacarpal"].erase("rpy"); }); },
       "missing field `rpy`"},
      {"repeated key", [] { return skeleton_replaced("\"hand\": \"right\",", "\"hand\": \"right\", \"hand\": \"left\","); },
       "duplicate field `hand` at line"},
      {"both coil spellings",
       [] {
         // The built-in finger already has coilRPY, so this adds the second spelling; the message
         // names the field coilRpy whichever spelling came first.
         return edited([](Doc& d) { d["overrides"]["fingers"]["middle"]["coilRpy"] = {0, 0, 0}; });
       },
       "duplicate field `coilRpy`"},
      {"repeated key inside metadata",
       [] { return skeleton_replaced("\"provenance\": {", "\"provenance\": {\"x\": 1, \"x\": 2,"); },
       "duplicate field `x`"},
      {"string for a number",
       [] { return edited([](Doc& d) { d["overrides"]["fingers"]["index"]["bones"]["proximal"] = "44.1"; }); },
       "invalid type: a string, expected f64"},
      {"null for a number",
       [] { return edited([](Doc& d) { d["overrides"]["fingers"]["index"]["bones"]["proximal"] = nullptr; }); },
       "invalid type: null, expected f64"},
      {"null for a required triple", [] { return edited([](Doc& d) { d["overrides"]["emfBase"]["pos"] = nullptr; }); },
       "invalid type: null"},
      {"two numbers", [] { return edited([](Doc& d) { d["overrides"]["fingers"]["thumb"]["coilOffset"] = {1, 2}; }); },
       "invalid length 2"},
      {"four numbers",
       [] { return edited([](Doc& d) { d["overrides"]["emfBase"]["rpy"] = {0, 0, 0, 0}; }); }, "invalid length 4"},
      {"string inside a triple",
       [] { return edited([](Doc& d) { d["overrides"]["emfBase"]["rpy"] = {0, "0", 0}; }); },
       "invalid type: a string, expected f64"},
      {"couplingK without K_ABD",
       [] {
         // One key of three is left out; the thumb's couplingK may be null or absent but not
         // partial.
         return edited([](Doc& d) { d["overrides"]["fingers"]["thumb"]["couplingK"] = {{"K_FLEX", 1}, {"K_CROSS", 3}}; });
       },
       "missing field `K_ABD`"},
      {"thumb cmcRotOffset not a number",
       [] { return edited([](Doc& d) { d["overrides"]["fingers"]["thumb"]["cmcRotOffset"] = "0.1"; }); },
       "invalid type: a string, expected f64"},
      {"meta without hand", [] { return edited([](Doc& d) { d["meta"].erase("hand"); }); }, "missing field `hand`"},
      {"meta hand not a string", [] { return edited([](Doc& d) { d["meta"]["hand"] = 1; }); },
       "invalid type: a number, expected a string"},
      {"number out of range", [] { return skeleton_replaced("40.000", "1e999"); }, "number out of range"},
      {"bad number", [] { return skeleton_replaced("40.000", "40."); }, "invalid number"},
      {"deep nesting", [] { return skeleton_replaced("\"data_dir\": \"data\"\n  },", "\"data_dir\": \"data\"\n  }, \"deep\": " +
                                                                          std::string(5000, '[')); },
       "recursion limit exceeded"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_skeleton_json(c.text());
    ASSERT_FALSE(got.has_value());
    // The outer message is the same for all defects; what went wrong and where is told only by the
    // cause.
    EXPECT_EQ(got.error().message(), "failed to parse skeleton JSON string");
    // Stops here when there is no cause, because the checks below dereference it.
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_NE(got.error().cause()->message().find(c.cause), std::string::npos) << got.error().cause()->message();
    EXPECT_NE(got.error().cause()->message().find(" at line "), std::string::npos);
  }
}

TEST(ParseSkeleton, ErrorNamesLineAndColumn) {
  // The repeated key is reported although the value 1 is no valid emfBase and the fingers are
  // missing, so duplicates come before types and required fields. Line and column count from 1 and
  // point at the opening quote of the second key, after four blanks.
  auto got = parse_skeleton_json("{\n  \"overrides\": {\n    \"emfBase\": 1,\n    \"emfBase\": 2 }\n}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain(),
            "failed to parse skeleton JSON string: duplicate field `emfBase` at line 4 column 5");
}

}  // namespace
}  // namespace skeleton_test
}  // namespace zarn::gauge
