/*
 * Tests the functions that fill a URDF template from a hand model and move its root between the
 * transmitter and the wrist. The code under test edits text rather than rebuilding a document, so
 * the tests compare lines and bytes as well as numbers, including the blank before a closing
 * slash, which a rewritten element loses. The helpers split a text into lines and pick one by its
 * offset from a known element, which ties many expectations to the line layout of the base URDF.
 * Rerooting is checked in both directions, since going there and back should restore the text
 * apart from one origin line.
 */
#include "zarn/gauge/api/urdf.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"
#include "zarn/gauge/algo/skeleton.hpp"

namespace zarn::gauge {
namespace urdf_test {  // its own names in the unity unit it shares
namespace {

HandModel skeleton_model(bool variant) { return *parse_skeleton_json(builtin_skeleton(variant)); }

// Line feeds are dropped and indices count from 0. A final line feed adds no empty entry at the
// end.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The line of the element `<tag name="name"` and the `n`-th line after it.
std::string line_after(std::string_view text, std::string_view head, int n) {
  // The first line containing head wins, so callers include the closing quote of a name to keep a
  // longer name from matching. An offset past the last line makes at() throw, while a missing head
  // returns a text that shows up in the failed comparison.
  const auto all = lines(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].find(head) != std::string::npos) return all.at(i + static_cast<std::size_t>(n));
  }
  return "(not found: " + std::string(head) + ")";
}

// The six numbers of an origin line, xyz then rpy.
std::vector<double> origin_numbers(std::string line) {
  // Turning quotes into blanks separates the numbers from the attribute names around them. Words
  // such as the attribute names make stod throw and are skipped, and the check on used drops words
  // that merely begin with a number.
  for (char& c : line) {
    if (c == '"') c = ' ';
  }
  std::istringstream in(line);
  std::vector<double> out;
  for (std::string word; in >> word;) {
    try {
      std::size_t used = 0;
      const double v = std::stod(word, &used);
      if (used == word.size()) out.push_back(v);
    } catch (const std::exception&) {
    }
  }
  return out;
}

TEST(BuildUrdf, GoldenOutputs) {
  for (bool variant : {false, true}) {
    SCOPED_TRACE(variant);
    auto got = build_urdf(base_urdf(), skeleton_model(variant));
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    EXPECT_EQ(*got, test::read_file(test::test_data(variant ? "build_urdf_skeleton_variant.urdf" : "build_urdf_skeleton.urdf")));
  }
}

TEST(BuildUrdf, RewritesOnlyTheNamedElements) {
  std::mt19937 rng(21);
  const HandModel m = test::random_model(rng);
  auto got = build_urdf(base_urdf(), m);
  ASSERT_TRUE(got.has_value());
  const auto base = lines(base_urdf()), out = lines(*got);
  // Equal line counts are required first, because the loop below pairs the lines by index.
  ASSERT_EQ(base.size(), out.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (base[i] == out[i]) continue;
    ++changed;
    // Only empty origin and cylinder elements change, and they lose the blank before "/>".
    const bool origin = base[i].find("<origin ") != std::string::npos;
    const bool cylinder = base[i].find("<cylinder ") != std::string::npos;
    EXPECT_TRUE(origin || cylinder) << base[i];
    EXPECT_TRUE(out[i].ends_with("\"/>")) << out[i];
  }
  // 27 joint origins, 15 bone lines and 5 palm lines (origin and length each).
  EXPECT_EQ(changed, 27u + 2 * 15 + 2 * 5);
  // Ten decimals mark a triple that was formatted from numbers, while a plain 0 0 0 is text that
  // was kept or filled in. The checks here show which attribute of a joint is computed.
  EXPECT_EQ(line_after(*got, "<joint name=\"thumb_cmc_rot\"", 3),
            "    <origin xyz=\"0 0 0\" rpy=\"0.0000000000 0.0000000000 0.0000000000\"/>");
  EXPECT_TRUE(line_after(*got, "<joint name=\"thumb_metacarpal_fixed\"", 3)
                  .ends_with("rpy=\"0.0000000000 0.0000000000 0.0000000000\"/>"));
  EXPECT_TRUE(line_after(*got, "<joint name=\"thumb_mcp\"", 3).ends_with(" rpy=\"0 0 0\"/>"));
  // The blank before the closing slash survives in these two lines, which shows that the abduction
  // and flexion origins were not rewritten.
  EXPECT_EQ(line_after(*got, "<joint name=\"ring_finger_mcp_flex\"", 3), "    <origin xyz=\"0 0 0\" />");
  EXPECT_EQ(line_after(*got, "<joint name=\"ring_finger_mcp_abd\"", 3), "    <origin xyz=\"0 0 0.0000000000\" />");
}

TEST(BuildUrdf, WorkedNumbers) {
  HandModel m = skeleton_model(false);
  // Model lengths are in millimetres and the URDF is in metres. The palm line is centred halfway,
  // at 0.02 and -0.0145, and its length is sqrt(40² + 29²) = 49.406 mm. The pitch is atan(40 / 29)
  // = 0.9435, and together with the half turns in roll and yaw it carries the cylinder's z axis
  // onto the direction (40, 0, -29).
  m.thumb.meta_pos = {40, 0, -29};
  // The fingers array leaves out the thumb, so fingers[1] is the middle finger, while the palm
  // lines count the thumb as 0 and fingers[0] as 1.
  m.fingers[1].bones.proximal = 45.5;
  m.fingers[0].meta_pos = {0, 0, -50};   // straight down -z
  m.fingers[2].meta_pos = {0, 0, 50};    // along +z
  m.fingers[3].meta_pos = {0, 0, 0};     // no palm line
  auto got = build_urdf(base_urdf(), m);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(line_after(*got, "<visual name=\"wrist_palm_0\"", 1),
            "      <origin xyz=\"0.0200000000 0.0000000000 -0.0145000000\" rpy=\"3.1415926536 0.9434881345 3.1415926536\"/>");
  EXPECT_EQ(line_after(*got, "<visual name=\"wrist_palm_0\"", 3),
            "        <cylinder radius=\"0.0015\" length=\"0.0494064773\"/>");
  // Pointing straight down is a half turn about x, and pointing along +z needs no turn. In both
  // cases the direction has no x or y part from which to take a heading.
  EXPECT_TRUE(line_after(*got, "<visual name=\"wrist_palm_1\"", 1).ends_with("rpy=\"3.1415926536 0.0000000000 0.0000000000\"/>"));
  EXPECT_TRUE(line_after(*got, "<visual name=\"wrist_palm_3\"", 1).ends_with("rpy=\"0.0000000000 0.0000000000 0.0000000000\"/>"));
  // A zero metacarpal leaves its palm line as in the base; the next keeps its own number.
  EXPECT_EQ(line_after(*got, "<visual name=\"wrist_palm_4\"", 1), line_after(base_urdf(), "<visual name=\"wrist_palm_4\"", 1));
  EXPECT_EQ(line_after(*got, "<visual name=\"wrist_palm_4\"", 3), line_after(base_urdf(), "<visual name=\"wrist_palm_4\"", 3));
  // A bone runs along -z from its joint, so the next joint sits at the full -45.5 mm and the line
  // that draws the bone is centred at half of that, -22.75 mm.
  EXPECT_EQ(line_after(*got, "<joint name=\"middle_finger_pip\"", 3),
            "    <origin xyz=\"0.0000000000 0.0000000000 -0.0455000000\" rpy=\"0 0 0\"/>");
  EXPECT_TRUE(line_after(*got, "<visual name=\"middle_finger_proximal_line\"", 1)
                  .starts_with("      <origin xyz=\"0.0000000000 0.0000000000 -0.0227500000\""));
}

TEST(BuildUrdf, TemplateCornerCases) {
  HandModel m = skeleton_model(false);
  // A listed cylinder without a radius gets the default one; unknown elements pass untouched.
  const std::string tmpl =
      "<robot name=\"r\"><widget a='1'/><link name=\"thumb_proximal\"><visual name=\"thumb_proximal_line\">"
      "<geometry><cylinder length=\"9\" /></geometry></visual></link><!-- c --></robot>";
  // The template holds just one of the elements the builder knows. The others may be absent
  // without an error, and no origin is added to the visual that has none.
  auto got = build_urdf(tmpl, m);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "<robot name=\"r\"><widget a='1'/><link name=\"thumb_proximal\"><visual name=\"thumb_proximal_line\">"
            "<geometry><cylinder radius=\"0.003\" length=\"0.0400000000\"/></geometry></visual></link><!-- c --></robot>");

  struct Bad {
    std::string text;
    std::string prefix;
  };
  const Bad bad[] = {
      {"<robot><link></joint></robot>", "XML parse error: mismatched end tag"},
      {"<robot><link name=\"x\">", "XML parse error: unclosed element"},
      {"<robot><link name=\"x", "XML parse error: unclosed tag"},
      {"<robot></robot></robot>", "XML parse error: unexpected end tag"},
      {"<robot><!-- open </robot>", "XML parse error: unterminated comment"},
      {"<robot name=\"\xff\"></robot>", "UTF-8 error: "},
  };
  for (const Bad& b : bad) {
    auto r = build_urdf(b.text, m);
    ASSERT_FALSE(r.has_value()) << b.text;
    // Only the start of the message is compared, which leaves the detail after the prefix free to
    // change.
    EXPECT_TRUE(r.error().message().starts_with(b.prefix)) << r.error().message();
  }
}

TEST(UrdfBuildingBlocks, NumbersAndElements) {
  // Negative zero loses its sign, but a small negative number that rounds to zero keeps it.
  EXPECT_EQ(format_triple({-0.0, 1.0 / 3.0, -2.5e-11}), "0.0000000000 0.3333333333 -0.0000000000");
  EXPECT_EQ(format_number(0.00000000005), "0.0000000001");  // the binary value lies just above the tie
  EXPECT_EQ(format_number(3.14159265358979), "3.1415926536");
  EXPECT_EQ(attr_value("<origin rpy=\"1 2 3\" xyz='4 5 6' />", "xyz"), "4 5 6");
  // An attribute without a value is stepped over, and the entity in the value comes back
  // undecoded.
  EXPECT_EQ(attr_value("<origin bad xyz=\"a&amp;b\"/>", "xyz"), "a&amp;b");
  EXPECT_EQ(attr_value("<link name=\"x\">", "nam"), std::nullopt);
  // A byte that is not valid UTF-8 comes back as the replacement character U+FFFD, whose encoding
  // is these three bytes.
  EXPECT_EQ(attr_value("<link name=\"\xff\">", "name"), "\xEF\xBF\xBD");
  // A triple that is passed in gets formatted, a missing one keeps the attribute's text even if it
  // is no number, and an absent attribute becomes 0 0 0. The output puts xyz before rpy whatever
  // the input order.
  EXPECT_EQ(origin_element("<origin xyz=\"1 2 3\" />", std::nullopt, std::nullopt), "<origin xyz=\"1 2 3\" rpy=\"0 0 0\"/>");
  EXPECT_EQ(origin_element("<origin rpy=\"a\" />", Triple3{1, 2, 3}, std::nullopt),
            "<origin xyz=\"1.0000000000 2.0000000000 3.0000000000\" rpy=\"a\"/>");
  EXPECT_EQ(origin_element("<origin xyz=\"&quot;\"/>", std::nullopt, std::nullopt),
            "<origin xyz=\"&amp;quot;\" rpy=\"0 0 0\"/>");
}

TEST(FindXmlBlock, Ranges) {
  // The longer name emf_tx_base stands before emf_tx, so a search that matched only the beginning
  // of a name would return the wrong link.
  const std::string t = "<robot>\n  <link name=\"emf_tx_base\" />\n  <link name=\"emf_tx\">\n    <v />\n  </link>\n"
                        "  <joint name=\"a\" /><joint name=\"b\" />\n</robot>";
  auto range = [&](std::string_view tag, std::string_view name) {
    auto r = find_xml_block(t, tag, name);
    return r ? t.substr(r->first, r->second - r->first) : std::string("(none)");
  };
  // A block takes in the indentation before its start tag and the line feed after its end, so
  // cutting it out leaves no blank line behind.
  EXPECT_EQ(range("link", "emf_tx"), "  <link name=\"emf_tx\">\n    <v />\n  </link>\n");
  EXPECT_EQ(range("link", "emf_tx_base"), "  <link name=\"emf_tx_base\" />\n");
  // Two elements on one line: the second's block takes the whole line.
  EXPECT_EQ(range("joint", "b"), "  <joint name=\"a\" /><joint name=\"b\" />\n");
  EXPECT_EQ(range("joint", "c"), "(none)");
  EXPECT_EQ(range("robot", "x"), "(none)");
  EXPECT_EQ(find_xml_block("<link name=\"a\"", "link", "a"), std::nullopt);
  EXPECT_EQ(find_xml_block("<link name=\"a\"><x/>", "link", "a"), std::nullopt);
  // At the end of the text there is no line feed to take.
  EXPECT_EQ(find_xml_block("<link name=\"a\"/>", "link", "a"), (std::pair<std::size_t, std::size_t>{0, 16}));
}

TEST(Reroot, BaseToWristBaseAndBack) {
  auto wrist = reroot_to_wrist_base(base_urdf());
  ASSERT_TRUE(wrist.has_value()) << wrist.error().message();
  const auto w = lines(*wrist);
  EXPECT_EQ(w[1], "<robot name=\"right_hand\">");
  EXPECT_EQ(w[2], "  <link name=\"wrist\">");
  // The wrist link, then the new joint, then the transmitter link renamed.
  std::size_t i = 2;
  while (w[i] != "  </link>") ++i;
  // i stops on the closing line of the wrist link, so the offsets from here on walk through the
  // new joint and into the renamed transmitter link.
  EXPECT_EQ(w[i + 1], "  <joint name=\"emf_tx_base_fixed\" type=\"fixed\">");
  EXPECT_EQ(w[i + 2], "    <parent link=\"wrist\" />");
  EXPECT_EQ(w[i + 3], "    <child link=\"emf_tx_base\" />");
  // The base origin is (0, 0.03, 0.045) without rotation, so its inverse merely changes the signs.
  EXPECT_EQ(w[i + 4],
            "    <origin xyz=\"0.0000000000 -0.0300000000 -0.0450000000\" rpy=\"0.0000000000 0.0000000000 0.0000000000\"/>");
  EXPECT_EQ(w[i + 5], "  </joint>");
  EXPECT_EQ(w[i + 6], "  <link name=\"emf_tx_base\">");
  EXPECT_EQ(w[i + 7], "    <visual name=\"emf_tx_body\">");
  // Everything after the three blocks is untouched.
  const std::size_t rest = find_xml_block(base_urdf(), "link", "wrist")->second;
  EXPECT_TRUE(wrist->ends_with(base_urdf().substr(rest)));

  auto back = reroot_to_tx_base(*wrist);
  ASSERT_TRUE(back.has_value());
  const auto b = lines(*back), x = lines(base_urdf());
  ASSERT_EQ(b.size(), x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    // Index 15 is the origin of the joint between transmitter and wrist. Both reroots write it
    // anew, so the numbers return but the blank before the closing slash does not.
    if (k == 15) {
      EXPECT_EQ(b[k], "    <origin xyz=\"0.0000000000 0.0300000000 0.0450000000\" rpy=\"0.0000000000 0.0000000000 0.0000000000\"/>");
      EXPECT_EQ(x[k], "    <origin xyz=\"0.0000000000 0.0300000000 0.0450000000\" rpy=\"0.0000000000 0.0000000000 0.0000000000\" />");
    } else {
      EXPECT_EQ(b[k], x[k]) << "line " << k;
    }
  }
}

TEST(Reroot, RoundTripOfBuiltHands) {
  std::mt19937 rng(22);
  for (int trial = 0; trial < 5; ++trial) {
    auto built = build_urdf(base_urdf(), test::random_model(rng));
    ASSERT_TRUE(built.has_value());
    auto wrist = reroot_to_wrist_base(*built);
    ASSERT_TRUE(wrist.has_value());
    auto back = reroot_to_tx_base(*wrist);
    ASSERT_TRUE(back.has_value());
    const auto b = lines(*back), x = lines(*built);
    ASSERT_EQ(b.size(), x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
      if (k == 15) continue;  // the transmitter origin, rounded twice
      EXPECT_EQ(b[k], x[k]);
    }
    const auto got = origin_numbers(b[15]);
    const auto want = origin_numbers(x[15]);
    ASSERT_EQ(got.size(), 6u);
    ASSERT_EQ(want.size(), 6u);
    // One write to ten decimals is off by up to 0.5e-10. The origin is written twice, and the
    // rotation in the inverse mixes the errors of the axes, hence the wider tolerance.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1.5e-10);
    // Roll/pitch/yaw may come back as another triple of the same rotation.
    EXPECT_TRUE(rpy_to_matrix({got[3], got[4], got[5]}).isApprox(rpy_to_matrix({want[3], want[4], want[5]}), 1e-9));
  }
}

TEST(Reroot, Failures) {
  auto wrist = reroot_to_wrist_base(base_urdf());
  ASSERT_TRUE(wrist.has_value());
  // The first reroot replaced emf_tx_to_wrist with emf_tx_base_fixed. The functions tell the two
  // forms apart by these joint names, so neither can be applied twice in a row.
  auto twice = reroot_to_wrist_base(*wrist);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind(), RerootError::Kind::MissingJoint);
  EXPECT_EQ(twice.error().message(), "missing expected joint 'emf_tx_to_wrist' \u2014 input URDF is not in tx-base form");
  auto tx = reroot_to_tx_base(base_urdf());
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error().message(), "missing expected joint 'emf_tx_base_fixed' \u2014 input URDF is not in wrist-base form");

  auto parse = reroot_to_wrist_base("<robot name=\"x\"><link name=\"a\"></robot>");
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error().message(), "URDF parse failed");
  // The outer message stays general, and the parser's own error is attached as the source, which
  // chain() appends after the colon.
  ASSERT_NE(parse.error().source(), nullptr);
  EXPECT_TRUE(parse.error().to_error().chain().starts_with("URDF parse failed: "));

  // Readable as URDF, but the block finder's needle does not match the link's spelling.
  std::string odd(base_urdf());
  // The search text is 20 characters long, so only the start tag is replaced, and the second blank
  // in it is the whole difference.
  odd.replace(odd.find("<link name=\"emf_tx\">"), 20, "<link  name=\"emf_tx\">");
  auto block = reroot_to_wrist_base(odd);
  ASSERT_FALSE(block.has_value());
  EXPECT_EQ(block.error().message(), "XML block boundary not found for link 'emf_tx'");
}

}  // namespace
}  // namespace urdf_test
}  // namespace zarn::gauge
