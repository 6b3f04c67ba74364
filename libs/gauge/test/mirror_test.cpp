/*
 * Runs mirror_urdf on small snippets and on the built-in URDF, and parse_triple on single strings.
 * Mirroring is a text rewrite: matching origin tags are printed anew with some components negated,
 * hand names are swapped, and text that does not match passes through unchanged. The error cases
 * fix which of several defects gets reported, and mirroring the full document repeatedly shows
 * that the result settles after the first rewrite.
 */
#include "zarn/gauge/algo/mirror.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "zarn/gauge/api/urdf.hpp"

namespace zarn::gauge {
namespace mirror_test {  // its own names in the unity unit it shares
namespace {

// On an error the message goes into the test log and an empty string comes back, so the remaining
// cases still run. The streamed r.error() is evaluated only when the check fails.
std::string mirrored(std::string_view text) {
  auto r = mirror_urdf(text);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : std::string();
}

TEST(MirrorUrdf, Origins) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The reflection negates y of the position and the first and third angle; the rest keeps its
  // sign. Numbers are printed with ten decimals, so 0.02 comes out as -0.0200000000. The literal
  // after \xA0 is split because a hex escape would otherwise swallow the following digit 2.
  const Case cases[] = {
      {"<origin xyz=\"0.01 0.02 0.03\" rpy=\"0.1 0.2 0.3\"/>",
       "<origin xyz=\"0.0100000000 -0.0200000000 0.0300000000\" rpy=\"-0.1000000000 0.2000000000 -0.3000000000\" />"},
      // A zero never prints with a minus sign.
      {"<origin xyz=\"0 0 0\" rpy=\"0 -0 0\" />",
       "<origin xyz=\"0.0000000000 0.0000000000 0.0000000000\" rpy=\"0.0000000000 0.0000000000 0.0000000000\" />"},
      // Any white space between the attributes, and an xyz-only origin keeps having only xyz.
      {"<origin\n\txyz=\"1 2 3\"   rpy=\"4 5 6\"/>",
       "<origin xyz=\"1.0000000000 -2.0000000000 3.0000000000\" rpy=\"-4.0000000000 5.0000000000 -6.0000000000\" />"},
      {"<origin xyz=\"1\xC2\xA0" "2 3\"/>", "<origin xyz=\"1.0000000000 -2.0000000000 3.0000000000\" />"},
      {"<origin\xE3\x80\x80xyz=\"1 2 3\" />", "<origin xyz=\"1.0000000000 -2.0000000000 3.0000000000\" />"},
      // Not matched: rpy first, other attributes, start/end pairs, no blank after the name.
      {"<origin rpy=\"1 2 3\" xyz=\"1 2 3\"/>", "<origin rpy=\"1 2 3\" xyz=\"1 2 3\"/>"},
      {"<origin xyz=\"1 2 3\" rpy=\"1 2 3\" id=\"a\"/>", "<origin xyz=\"1 2 3\" rpy=\"1 2 3\" id=\"a\"/>"},
      {"<origin xyz=\"1 2 3\"></origin>", "<origin xyz=\"1 2 3\"></origin>"},
      {"<originxyz=\"1 2 3\"/>", "<originxyz=\"1 2 3\"/>"},
      // Special values, and several matches in a row.
      {"<origin xyz=\"inf -Infinity NaN\"/><origin xyz=\"1e-3 +2 .5\"/>",
       "<origin xyz=\"inf inf NaN\" /><origin xyz=\"0.0010000000 -2.0000000000 0.5000000000\" />"},
  };
  for (const Case& c : cases) EXPECT_EQ(mirrored(c.in), c.out) << c.in;
}

TEST(MirrorUrdf, RobotNames) {
  EXPECT_EQ(mirrored("<robot name=\"right_hand\">"), "<robot name=\"left_hand\">");
  EXPECT_EQ(mirrored("<robot name=\"left_hand\">"), "<robot name=\"right_hand\">");
  // The name is swapped only in a tag that has no other attribute.
  EXPECT_EQ(mirrored("<robot name=\"right_hand\" version=\"1\">"), "<robot name=\"right_hand\" version=\"1\">");
  // A text that already holds this marker is treated like a right_hand name and ends as left_hand.
  EXPECT_EQ(mirrored("<robot name=\"__ZARN_MIRROR_TMP__\">"), "<robot name=\"left_hand\">");
  EXPECT_EQ(mirrored("no origins here"), "no origins here");
}

TEST(MirrorUrdf, Failures) {
  struct Case {
    const char* in;
    const char* message;
  };
  // The number of components is checked before any of them is parsed: "1e" alone is reported as
  // one component, while "1e 2 3" passes the count and fails on the literal. Origins with both
  // attributes are handled in a first pass, so their error wins over that of an xyz-only origin
  // standing earlier in the text.
  const Case cases[] = {
      {"<origin xyz=\"1, 2 3\" rpy=\"0 0 0\"/>", "parse 1,: invalid float literal"},
      {"<origin xyz=\"1 2\"/>", "expected 3 components, got 2: 1 2"},
      // Both bad: the xyz error is reported.
      {"<origin xyz=\"1 2\" rpy=\"x 0 0\"/>", "expected 3 components, got 2: 1 2"},
      {"<origin xyz=\"1 2 3\" rpy=\"x 0 0\"/>", "parse x: invalid float literal"},
      // The first error of the pass wins; the xyz-only pass does not run after a first-pass error.
      {"<origin xyz=\"1 2 3 4\"/><origin xyz=\"a b c\" rpy=\"0 0 0\"/>", "parse a: invalid float literal"},
      {"<origin xyz=\"1e\"/>", "expected 3 components, got 1: 1e"},
      {"<origin xyz=\"1e 2 3\"/>", "parse 1e: invalid float literal"},
  };
  for (const Case& c : cases) {
    auto r = mirror_urdf(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(MirrorUrdf, TwiceGivesTheSameGeometry) {
  const std::string once = mirrored(base_urdf());
  EXPECT_NE(once.find("<robot name=\"left_hand\">"), std::string::npos);
  const std::string twice = mirrored(once);
  EXPECT_NE(twice.find("<robot name=\"right_hand\">"), std::string::npos);
  // Compared with the first output rather than with base_urdf(), since the first rewrite also
  // changes number format and spacing. From then on two mirrorings must return the same bytes.
  EXPECT_EQ(mirrored(twice), once);
}

TEST(ParseTriple, Pieces) {
  auto t = parse_triple("  1.5\t-2e3\n 0.  ");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (std::array<double, 3>{1.5, -2000.0, 0.0}));
  // Names of special values are read in any case, and a literal too large for a double becomes
  // infinity instead of an error.
  auto i = parse_triple("INF -nan 1E400");
  ASSERT_TRUE(i.has_value());
  EXPECT_TRUE(std::isinf((*i)[0]) && std::isnan((*i)[1]) && std::isinf((*i)[2]));
  EXPECT_EQ(parse_triple("").error().message(), "expected 3 components, got 0: ");
  EXPECT_EQ(parse_triple("1 2 3 4").error().message(), "expected 3 components, got 4: 1 2 3 4");
  EXPECT_EQ(parse_triple("1 . 3").error().message(), "parse .: invalid float literal");
  // Only decimal notation is accepted; a hex literal is refused as a whole.
  EXPECT_EQ(parse_triple("1 0x10 3").error().message(), "parse 0x10: invalid float literal");
}

}  // namespace
}  // namespace mirror_test
}  // namespace zarn::gauge
