#include <gtest/gtest.h>

#include "zarn/sdk/model_assets.hpp"

namespace zarn::sdk::model_assets {
namespace {

struct Expect {
  std::string rule;
  std::string side;
  std::optional<std::string> urdf_path;
  bool used_default;
};

TEST(SnRules, MatchTable) {
  const std::vector<std::pair<std::string, std::optional<Expect>>> cases = {
      {"zg1jabcdefghijkl", Expect{"glove", "left", "glove/body/urdf/left.urdf", false}},
      {"  ZG1KABCDEFGHIJKL\t", Expect{"glove", "right", "glove/body/urdf/right.urdf", false}},
      {"ZG1J ABCDEFGHIJK", std::nullopt},
      {"ZG1JABCDEFGHIJK", std::nullopt},      // 15 characters
      {"ZG1JABCDEFGHIJKLM", std::nullopt},    // 17 characters
      {"ZG1XABCDEFGHIJKL", std::nullopt},     // no side letter
      {"ZH1K0000AAAA1111", Expect{"hand1", "right", "hand/body/urdf/right.urdf", false}},
      {"ZH2JE16000000001", Expect{"hand2", "left", "hand2/hand2_2/body/urdf/left.urdf", true}},
      {"ZH2KB07000000001", Expect{"hand2", "right", "hand2/hand2_2/body/urdf/right.urdf", true}},
      {"ZH2JA00000000001", Expect{"hand2", "left", "hand2/hand2_2/body/urdf/left.urdf", false}},
      {"ZH2KA01000000001", Expect{"hand2", "right", "hand2/hand2_2/body/urdf/right.urdf", false}},
  };
  for (const auto& [serial, expect] : cases) {
    auto got = match_sn_builtin(serial);
    if (!expect) {
      ASSERT_FALSE(got) << serial;
      ASSERT_TRUE(std::holds_alternative<NoRuleMatched>(got.error())) << serial;
      continue;
    }
    ASSERT_TRUE(got) << serial << ": " << to_string(got.error());
    EXPECT_EQ(got->rule, expect->rule) << serial;
    EXPECT_EQ(got->product, expect->rule) << serial;
    EXPECT_EQ(got->side, expect->side) << serial;
    EXPECT_EQ(got->urdf_path, expect->urdf_path) << serial;
    EXPECT_EQ(got->used_default, expect->used_default) << serial;
    EXPECT_FALSE(got->reason) << serial;
  }
  EXPECT_EQ(to_string(match_sn_builtin(" zg1j x ").error()), "no SN URDF rule matched serial number ZG1J X");
  EXPECT_EQ(match_sn_builtin("ZH2JA00000000001")->default_path, "hand2/hand2_2/body/urdf/left.urdf");
  EXPECT_EQ(match_sn_builtin("ZG1JABCDEFGHIJKL")->default_path, std::nullopt);
  EXPECT_EQ(match_sn_builtin(" zg1jabcdefghijkl")->serial, "ZG1JABCDEFGHIJKL");
}

TEST(SnRules, OverlappingRulesAreRefused) {
  std::vector<CompiledSnRule> rules;
  rules.emplace_back(SnUrdfRule{.name = "a", .product = "glove", .pattern = "^ZG1.*$"});
  rules.emplace_back(SnUrdfRule{.name = "b", .product = "glove", .pattern = "^ZG1(?P<side>[JK]).*$"});
  auto got = match_sn_rules("zg1j", rules, builtin_side_table());
  ASSERT_FALSE(got);
  EXPECT_EQ(to_string(got.error()), "multiple SN URDF rules matched serial number ZG1J");
  // A rule without a side group, and a side letter outside the table.
  rules.pop_back();
  EXPECT_EQ(match_sn_rules("ZG1Q", rules, builtin_side_table())->side, "unknown");
  std::vector<CompiledSnRule> lettered;
  lettered.emplace_back(SnUrdfRule{.name = "c", .product = "glove", .pattern = "^X(?P<side>[A-Z])$",
                                   .address_template = "{side}/{side_code}.urdf"});
  EXPECT_EQ(match_sn_rules("xq", lettered, builtin_side_table())->urdf_path, "Q/Q.urdf");
}

TEST(SnRules, SelectionForADevice) {
  const auto& rules = compiled_sn_rules();
  const auto& sides = builtin_side_table();

  auto direct = select_model_for_device("ZG1JABCDEFGHIJKL", 1, HandSide::Left, rules, sides);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->rule, "glove");

  auto glove = select_model_for_device("zg1jabcdefghijkl ", 1, HandSide::Right, rules, sides);
  ASSERT_TRUE(glove);
  EXPECT_EQ(glove->rule, "glove-default");
  EXPECT_EQ(glove->reason, "SN model rule disagrees with the connected device identity");
  EXPECT_EQ(glove->urdf_path, std::nullopt);
  EXPECT_EQ(glove->default_path, std::nullopt);
  EXPECT_EQ(glove->side, "right");
  EXPECT_EQ(glove->serial, "ZG1JABCDEFGHIJKL");
  EXPECT_TRUE(glove->used_default);

  auto hand = select_model_for_device("not a serial", 2, HandSide::Left, rules, sides);
  ASSERT_TRUE(hand);
  EXPECT_EQ(hand->rule, "hand2-default");
  EXPECT_EQ(hand->reason, "no SN URDF rule matched serial number NOT A SERIAL");
  EXPECT_EQ(hand->urdf_path, "hand2/hand2_2/body/urdf/left.urdf");
  EXPECT_EQ(hand->default_path, hand->urdf_path);
  EXPECT_EQ(hand->product, "hand2");

  auto unknown = select_model_for_device("ZG1JABCDEFGHIJKL", 7, HandSide::Left, rules, sides);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(to_string(unknown.error()), "fallback asset is missing for product device type 7 side left");
  EXPECT_EQ(*product_key(3, HandSide::Right), "hand1");
}

TEST(SnRules, Templates) {
  const std::vector<NamedCapture> captures = {{"side", "J"}, {"code", std::nullopt}, {"rev", "B2"}};
  EXPECT_EQ(expand_serial_rule_template("{side}/{side}-{side_code}/{rev}/{code}.urdf", "left", "J", captures,
                                        {"side", "code", "rev"}),
            "left/left-J/B2/{code}.urdf");
  EXPECT_EQ(expand_serial_rule_template("{side}/{side_code}", "left", std::nullopt, {}, {}), "left/{side_code}");
  EXPECT_EQ(expand_side_template("{side}/{side_code}.urdf", "right", builtin_side_table()), "right/K.urdf");
  const SideTable left_only = {{"J", "left"}};
  EXPECT_EQ(expand_side_template("{side}/{side_code}.urdf", "right", left_only), std::nullopt);
  EXPECT_EQ(expand_side_template("{side}.urdf", "right", left_only), "right.urdf");
  EXPECT_EQ(expand_default_address("{side}/{other}.urdf", "left", left_only), std::nullopt);
}

TEST(SnRules, ErrorTexts) {
  const std::vector<std::pair<ModelAssetError, std::string>> cases = {
      {NoRuleMatched{"S"}, "no SN URDF rule matched serial number S"},
      {MultipleRulesMatched{"S"}, "multiple SN URDF rules matched serial number S"},
      {NoDefaultAddress{"r", "S"}, "no default URDF address is available for rule r and serial number S"},
      {PublicAssetUnavailable{"d"}, "public URDF asset is unavailable: d"},
      {InvalidUrdf{"p", "d"}, "invalid URDF for p: d"},
      {InvalidMeshPath{"p", "m"}, "invalid URDF mesh path m relative to p"},
      {FallbackAssetMissing{"hand1", "left"}, "fallback asset is missing for product hand1 side left"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
  EXPECT_EQ(parse_hand_side("left"), HandSide::Left);
  EXPECT_EQ(parse_hand_side("right"), HandSide::Right);
  EXPECT_EQ(parse_hand_side("Left"), HandSide::Neither);
}

std::string urdf_with_meshes(const std::vector<std::string>& refs) {
  std::string out = R"(<robot name="r"><link name="base">)";
  for (const auto& r : refs) out += R"(<visual><geometry><mesh filename=")" + r + R"("/></geometry></visual>)";
  return out + "</link></robot>";
}

TEST(MeshPaths, NormalisedInTheUrdfTree) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"../sibling/m.STL", "a/b/sibling/m.STL"},
      {"./m.STL", "a/b/c/m.STL"},
      {"x//y/./m.STL", "a/b/c/x/y/m.STL"},
      {"../../../m.STL", "m.STL"},
      {"../../../../m.STL", std::nullopt},
      {"..", "a/b"},
      {"../../..", std::nullopt},
      {"package://robot/m.STL", std::nullopt},
      {"file://m.STL", std::nullopt},
      {"C:\\x", std::nullopt},
      {"C:x", std::nullopt},
      {"a\\b", std::nullopt},
      {"", std::nullopt},
      {"/abs/m.STL", std::nullopt},
  };
  for (const auto& [ref, want] : cases) {
    // With a good reference beside it: one refusal rejects the whole URDF.
    auto got = collect_urdf_meshes("a/b/c/model.urdf", urdf_with_meshes({"ok.STL", ref}), "c0ffee", false);
    if (!want) {
      ASSERT_FALSE(got) << ref;
      EXPECT_EQ(to_string(got.error()), "invalid URDF mesh path " + ref + " relative to a/b/c/model.urdf");
      continue;
    }
    ASSERT_TRUE(got) << ref << ": " << to_string(got.error());
    EXPECT_EQ(got->mesh_refs.at(ref), *want) << ref;
    EXPECT_EQ(got->source_commit, "c0ffee");
  }
  auto plain = collect_urdf_meshes("model.urdf", urdf_with_meshes({"b.STL", "a.STL", "./b.STL"}), std::nullopt, true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->mesh_paths, (std::vector<std::string>{"a.STL", "b.STL"}));
  EXPECT_EQ(plain->mesh_refs.size(), 3u);
  EXPECT_TRUE(plain->used_default);
  auto broken = collect_urdf_meshes("m.urdf", "<robot", std::nullopt, false);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(std::holds_alternative<InvalidUrdf>(broken.error()));
}

TEST(RefReply, ReadAsARecord) {
  const std::string sha(40, 'a');
  EXPECT_EQ(ref_deserialize_json(R"({"ref":"x","object":{"type":"commit","sha":")" + sha + R"(","url":"u"}})")
                ->object.sha,
            sha);
  EXPECT_FALSE(ref_deserialize_json(R"({"object":{}})"));
  EXPECT_FALSE(ref_deserialize_json(R"({"object":{"sha":7}})"));
  EXPECT_FALSE(ref_deserialize_json(R"({"object":{"sha":"a"}} x)"));
  EXPECT_FALSE(ref_deserialize_json("not json"));
  EXPECT_EQ(ref_object_deserialize_json(R"({"sha":"b","n":1})")->sha, "b");
}

}  // namespace
}  // namespace zarn::sdk::model_assets
