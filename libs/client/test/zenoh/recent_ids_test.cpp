#include "recent_ids.hpp"

#include <gtest/gtest.h>

namespace zarn::client::zenoh::detail {
namespace {

Zid zid(std::uint8_t b) {
  Zid z{};
  z.fill(b);
  return z;
}

// A duplicate is one id of one origin seen again while it is inside that origin's window; origins, and the ranges
// far apart within one, never hide each other's ids.
TEST(RecentIds, DropsRepeatsWithinTheWindowOfTheirOrigin) {
  RecentIds r;
  EXPECT_FALSE(r.seen(zid(1), 10));
  EXPECT_TRUE(r.seen(zid(1), 10));
  EXPECT_FALSE(r.seen(zid(2), 10));
  EXPECT_FALSE(r.seen(zid(1), 12));
  EXPECT_FALSE(r.seen(zid(1), 11));  // late, not a repeat
  EXPECT_TRUE(r.seen(zid(1), 11));
  EXPECT_FALSE(r.seen(zid(1), (std::uint64_t{1} << 40) + 10));
  EXPECT_TRUE(r.seen(zid(1), 12));

  // The window moves with the latest id: what fell out of it, and a slot reused by a later id, read as new.
  const auto far = 12 + RecentIds::kWindow;
  EXPECT_FALSE(r.seen(zid(1), far));
  EXPECT_FALSE(r.seen(zid(1), 12));
  EXPECT_FALSE(r.seen(zid(1), far + 1));
  EXPECT_TRUE(r.seen(zid(1), far + 1));
  EXPECT_FALSE(r.seen(zid(1), far + 1 + 3 * RecentIds::kWindow));
  EXPECT_FALSE(r.seen(zid(1), far + 1 + 2 * RecentIds::kWindow));
}

TEST(RecentIds, ManyOriginsStayBounded) {
  RecentIds r;
  for (std::uint64_t i = 0; i < 4 * RecentIds::kMaxOrigins; ++i) {
    Zid z{};
    for (std::size_t b = 0; b < 8; ++b) z[b] = static_cast<std::uint8_t>(i >> (8 * b));
    EXPECT_FALSE(r.seen(z, 1));
  }
  EXPECT_LE(r.origins(), RecentIds::kMaxOrigins);
}

}  // namespace
}  // namespace zarn::client::zenoh::detail
