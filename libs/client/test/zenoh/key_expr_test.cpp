#include "zarn/client/zenoh/key_expr.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "key_index.hpp"

namespace zarn::client::zenoh {
namespace {

TEST(KeyExpr, IntersectionTable) {
  struct Case {
    const char* a;
    const char* b;
    bool expected;
  };
  const Case cases[] = {
      {"zarn/X/rate", "zarn/X/rate", true},
      {"zarn/X/rate", "zarn/X/rates", false},
      {"zarn/*/rate", "zarn/X/rate", true},
      {"zarn/*", "zarn/X/rate", false},
      {"zarn/**", "zarn/X/rate", true},
      {"zarn/**", "zarn", true},
      {"zarn/X/**", "zarn/X/a/b/c", true},
      {"zarn/**/c", "zarn/a/b/c", true},
      {"zarn/**/c", "zarn/a/b/d", false},
      {"zarn/*/c", "zarn/**", true},
      {"a/*/c/**", "a/b/**/d", true},
      {"**", "x", true},
      // Chunks beginning with "@" are matched by the same chunk only.
      {"zarn/X/**", "zarn/X/@alive", false},
      {"zarn/X/**", "zarn/X/@node/3", false},
      {"zarn/*/@alive", "zarn/X/@alive", true},
      {"zarn/*/@alive", "zarn/X/@status", false},
      {"zarn/*/*", "zarn/X/@alive", false},
      {"zarn/X/@node/*", "zarn/X/@node/7", true},
      {"zarn/X/@capability", "zarn/X/@capability", true},
      {"**", "zarn/@x", false},
      {"zarn/**/@alive", "zarn/A/B/@alive", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intersects(c.a, c.b), c.expected) << c.a << " ~ " << c.b;
    EXPECT_EQ(intersects(c.b, c.a), c.expected) << c.b << " ~ " << c.a;
  }
}

TEST(KeyExpr, ValidationRefusesNonCanonicalForms) {
  for (const char* good : {"zarn/X/rate", "zarn/*/@alive", "zarn/X/**", "a", "**"})
    EXPECT_TRUE(validate_key_expr(good)) << good;
  for (const char* bad : {"", "/zarn", "zarn/", "zarn//x", "zarn/a*", "zarn/**/**", "zarn/a?b", "zarn/#", "zarn/$*"}) {
    auto r = validate_key_expr(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), *bad ? std::string("invalid key expression: ") + bad : "invalid key expression");
  }
}

TEST(KeyExpr, SelectorSplitsParameters) {
  auto s = parse_selector("zarn/X/@capability?kind=node_types&index=3");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->key_expr, "zarn/X/@capability");
  EXPECT_EQ(s->parameters, "kind=node_types&index=3");
  EXPECT_EQ(parse_selector("zarn/X/rate")->parameters, "");
  EXPECT_FALSE(parse_selector("zarn//x?a=b"));
}

}  // namespace
}  // namespace zarn::client::zenoh

namespace zarn::client::zenoh {
namespace {

// The index of declarations finds exactly what intersects() says, for every pair of a table of
// declared keys and looked-up keys (wildcards on either side, "@" chunks, and removals).
TEST(KeyIndex, FindsExactlyWhatIntersects) {
  const std::vector<std::string> declared = {
      "zarn/SN1/rate", "zarn/SN1/**", "zarn/*/@alive", "zarn/SN1/@alive", "zarn/**", "**", "*/SN1/*",
      "zarn/**/rate", "zarn/SN1/x/**", "a/**/b/**/c", "zarn/SN2/@capability", "zarn/*", "zarn/SN1/*/deep",
  };
  const std::vector<std::string> looked_up = {
      "zarn/SN1/rate", "zarn/SN1/@alive", "zarn/*/@alive", "zarn/**", "**", "zarn/SN1/x/y/z", "a/b/c",
      "a/x/b/y/c", "a/**", "zarn/SN2/@capability", "zarn/SN2", "zarn/*/rate", "zarn/SN1/q/deep", "other",
      "zarn/SN1", "*/*/*",
  };
  detail::KeyIndex<std::size_t> index;
  for (std::size_t i = 0; i < declared.size(); ++i) index.insert(declared[i], i);
  index.erase("zarn/**", 4);  // removed again: never found
  for (const auto& key : looked_up) {
    std::set<std::size_t> want, got;
    for (std::size_t i = 0; i < declared.size(); ++i)
      if (i != 4 && intersects(declared[i], key)) want.insert(i);
    index.visit(key, [&](const std::size_t& i) { return got.insert(i).second; });
    EXPECT_EQ(got, want) << key;
    EXPECT_EQ(index.any(key), !want.empty()) << key;
  }
  for (std::size_t i = 0; i < declared.size(); ++i) index.erase(declared[i], i);
  EXPECT_TRUE(index.empty()) << "emptied branches go";
}

}  // namespace
}  // namespace zarn::client::zenoh
