/*
 * Checks a duplicate filter that is asked with an origin, an id and the time of the call. The
 * first test keeps the time fixed and moves the ids, the second sends new ids and moves the time.
 */
#include "seen_window.hpp"

#include <gtest/gtest.h>

namespace zarn::client::zenoh::detail {
namespace {

using namespace std::chrono_literals;

TEST(SeenWindow, DropsARepeatWithinTheWindowOnly) {
  SeenWindow w;
  const auto t = std::chrono::steady_clock::time_point{} + 1h;
  const Zid a{1}, b{2};
  struct Case {
    const Zid& origin;
    std::uint64_t id;
    bool seen;
    const char* what;
  };
  // The rows run in order on one window, each relying on those before it. Once 12 + kWindow - 1 is
  // the latest id, the kWindow ids from 12 upwards are still known and 11 is not.
  const Case cases[] = {
      {a, 10, false, "first"},
      {a, 10, true, "the same again"},
      {b, 10, false, "another origin's 10"},
      {a, 12, false, "a gap"},
      {a, 11, false, "the skipped one, late"},
      {a, 11, true, "and again"},
      {a, 12, true, "an older one again"},
      {a, 12 + SeenWindow::kWindow - 1, false, "a jump within the window"},
      {a, 12, true, "still within it"},
      {a, 11, false, "past the window: passes as new"},
      {a, 100'000, false, "a jump past the window"},
      {a, 12 + SeenWindow::kWindow - 1, false, "forgotten with the jump"},
      {a, 100'000, true, "kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.seen(c.origin, c.id, t), c.seen) << c.what;
}

TEST(SeenWindow, ForgetsOriginsSilentForItsAge) {
  SeenWindow w;
  const auto t = std::chrono::steady_clock::time_point{} + 1h;
  for (std::uint8_t i = 0; i < 100; ++i) EXPECT_FALSE(w.seen(Zid{i}, 1, t));
  EXPECT_EQ(w.origins(), 100u);
  // A query a second from one origin over an hour holds that one origin, not 3600 ids.
  const Zid busy{200};
  for (int s = 1; s <= 3600; ++s) EXPECT_FALSE(w.seen(busy, static_cast<std::uint64_t>(s), t + std::chrono::seconds(s)));
  // By now the 100 origins last heard at t have been silent for an hour.
  EXPECT_EQ(w.origins(), 1u);
  EXPECT_TRUE(w.seen(busy, 3600, t + 3600s));
}

}  // namespace
}  // namespace zarn::client::zenoh::detail
