#include "seen_window.hpp"

#include <gtest/gtest.h>

namespace zarn::client::zenoh::detail {
namespace {

using namespace std::chrono_literals;

TEST(SeenWindow, DropsARepeatWithinTheWindowAndForgetsByAgeAndByCount) {
  SeenWindow w;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const Zid a{1}, b{2};
  EXPECT_FALSE(w.seen(a, 1, t0));
  EXPECT_TRUE(w.seen(a, 1, t0 + 1s)) << "the same put again";
  EXPECT_FALSE(w.seen(b, 1, t0 + 1s)) << "another origin's id 1";

  // A quiet origin's ids are forgotten once they are older than the window: one a second stays a few dozen.
  for (int i = 2; i < 600; ++i) EXPECT_FALSE(w.seen(a, i, t0 + std::chrono::seconds(i)));
  EXPECT_LE(w.size(), static_cast<std::size_t>(SeenWindow::kMaxAge / 1s) + 2);
  EXPECT_FALSE(w.seen(a, 1, t0 + 600s)) << "long gone";

  // A busy origin's are bounded by count.
  for (std::uint64_t i = 1000; i < 1000 + 3 * SeenWindow::kMaxCount; ++i) ASSERT_FALSE(w.seen(b, i, t0 + 601s));
  EXPECT_EQ(w.size(), SeenWindow::kMaxCount);
  EXPECT_TRUE(w.seen(b, 1000 + 3 * SeenWindow::kMaxCount - 1, t0 + 601s)) << "the newest are kept";
}

}  // namespace
}  // namespace zarn::client::zenoh::detail
