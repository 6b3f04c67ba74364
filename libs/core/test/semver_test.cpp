/*
 * Pins strict version parsing, precedence order and tolerant matching with tables of literal
 * inputs. The order table is one ascending chain whose neighbours are compared, while the other
 * tables carry an expected answer per entry. Labels streamed into the table checks name the entry
 * that failed.
 */
#include "zarn/core/semver.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zarn::core {
namespace semver_test {  // its own names in the unity unit it shares
namespace {

TEST(SemVer, ParsesCompleteVersionsOnly) {
  // 18446744073709551616 is 2^64, one past the largest u64, so the text is refused rather than
  // wrapped to 0.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1.2.3", true},        {"vv1.2.3", true},          {"1.0.0-alpha.1+build.007", true},
      {"1.2", false},         {"01.2.3", false},          {"1.2.3-", false},
      {"", false},            {"v", false},               {"1.2.3+", false},
      {"1.2.3-rc.01", false}, {"1.2.3-a..b", false},      {"1.2.3 ", false},
      {"1.2.3.4", false},     {"18446744073709551616.0.0", false}, {"1.2.3-a_b", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_version_trim_v(text).has_value(), ok) << text;
  const auto v = parse_version_trim_v("v1.2.3-rc.1+sha.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SemVer{1, 2, 3, "rc.1", "sha.5"}));
  EXPECT_FALSE(parse_semver("v1.2.3"));  // only the trimming reader removes the "v"
}

TEST(SemVer, OrdersByPrecedenceThenBuild) {
  // Each entry orders strictly below the next.
  const std::vector<const char*> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+a",          "1.0.0+b",    "1.2.3",        "1.10.0",
      "2.0.0",
  };
  // The bound i + 1 keeps the right-hand neighbour in range: 13 entries give 12 pairs.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_EQ(compare_versions(ascending[i], ascending[i + 1]), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(is_newer_version(ascending[i + 1], ascending[i]));
    EXPECT_FALSE(is_newer_version(ascending[i], ascending[i + 1]));
  }
  EXPECT_EQ(compare_versions("v1.2.3", "1.2.3"), std::strong_ordering::equal);
  // An incomplete version on either side gives no order at all, which is_newer_version reports as
  // false.
  EXPECT_EQ(compare_versions("1.2.3", "1.2"), std::nullopt);
  EXPECT_FALSE(is_newer_version("nightly", "1.0.0"));
  EXPECT_FALSE(is_newer_version("2.0.0", "nightly"));
}

TEST(SemVer, VersionsMatch) {
  // Texts that are no complete version can still match as text once the leading "v"s are gone, as
  // "vv1.2" and "1.2" do.
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"v0.11.0", "0.11.0", true},   {"1.2.3", "1.2.3", true},      {"vv1.2", "1.2", true},
      {"1.2.3+a", "1.2.3+b", false}, {"1.2.3-rc.1", "1.2.3", false}, {"1.2.3", "1.2.4", false},
      {"next", "vnext", true},       {"next", "nightly", false},     {"01.2.3", "1.2.3", false},
      {"1.2.3-rc.01", "1.2.3-rc.01", true},
  };
  for (const auto& [a, b, same] : cases) {
    // versions_match sees the pair as listed and versions_equal sees it swapped, so the table's
    // answer must hold for both.
    EXPECT_EQ(versions_match(a, b), same) << a << " vs " << b;
    EXPECT_EQ(versions_equal(b, a), same) << b << " vs " << a;
  }
}

}  // namespace
}  // namespace semver_test
}  // namespace zarn::core
