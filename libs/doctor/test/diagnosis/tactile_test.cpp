/*
 * Drives the tactile dead-pixel check with synthetic films and inspects both the raw detection and
 * the user-facing result. `film` makes quiet frames and lets each test damage them; tactile_detect
 * then gives the detectors' lists, medians and bad rows and columns, and run_tactile_check turns
 * the same findings into a status, a summary and children. A negative value stands for a pixel
 * without a reading. The grid has 24 rows of 31 columns, 744 values per frame, stored row by row.
 */
#include "zarn/doctor/diagnosis/device/zarn_glove/tactile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace zarn::doctor {
namespace tactile_test {  // its own names in the unity unit it shares
namespace {

using enum CheckStatus;
using Frames = std::vector<std::vector<float>>;

// Frame i of a quiet film: every pixel about 0.1, moving a little from frame to frame and pixel to pixel.
std::vector<float> quiet_frame(std::size_t i) {
  std::vector<float> f(kTactileFrameValues);
  // The values run from 0.10 to 0.14 and repeat every five frames. Each pixel thus changes between
  // frames and stays close to its neighbours, so an untouched film gives the detectors nothing to
  // find.
  for (std::size_t p = 0; p < f.size(); ++p) f[p] = 0.1F + 0.01F * static_cast<float>((p + i) % 5);
  return f;
}
// Returns a reference into the frame, so assigning to it edits the film. Neither index is checked.
float& px(std::vector<float>& f, std::size_t row, std::size_t col) { return f[row * kTactileCols + col]; }

// n quiet frames, each passed through edit(frame, i).
template <class Edit>
Frames film(std::size_t n, Edit edit) {
  Frames out;
  for (std::size_t i = 0; i < n; ++i) {
    auto f = quiet_frame(i);
    edit(f, i);
    out.push_back(std::move(f));
  }
  return out;
}

// The name must exist, because the search result is dereferenced without a test. The reference
// points into h, which has to outlive it.
const DetectorResult& detector(const TactileHealth& h, std::string_view name) {
  return *std::find_if(h.detectors.begin(), h.detectors.end(), [&](const auto& d) { return d.name == name; });
}
// PixelCoord is written as row, then column.
bool lists(const std::vector<PixelCoord>& list, std::uint32_t r, std::uint32_t c) {
  return std::find(list.begin(), list.end(), PixelCoord{r, c}) != list.end();
}

TEST(TactileCheck, HotPixelInAZoneIsDead) {
  const auto frames = film(10, [](auto& f, auto) { px(f, 5, 23) = 0.9F; });  // index
  const auto check = run_tactile_check(frames, {});
  EXPECT_EQ(check.id, "tactile_dead_pixel");
  EXPECT_EQ(check.label, "tactile dead-pixel check");
  EXPECT_EQ(check.status, warn);
  EXPECT_EQ(check.summary, "1 dead pixel, 0 bad rows, 0 bad cols");
  EXPECT_EQ(check.fix, "Tactile check result is for reference only. Verify via the tactile matrix in zarn viz");
  // One child for each zone, healthy ones included. Further findings, such as bad rows, are
  // appended after these six.
  ASSERT_EQ(check.children.size(), 6u);
  EXPECT_EQ(check.children[1].label, "Index");
  EXPECT_EQ(check.children[1].status, warn);
  EXPECT_EQ(check.children[1].summary, "1 dead pixel(s)");
  EXPECT_EQ(check.children[1].detail->dump(), R"({"dead_pixels":[[5,23]]})");
  EXPECT_EQ(check.children[0].status, pass);
  EXPECT_EQ(check.children[0].summary, "");
  EXPECT_FALSE(check.children[0].detail);
}

TEST(TactileCheck, HotPixelOutsideZonesOrExcludedIsNotDead) {
  // The detectors still list these pixels, but the count of dead pixels leaves them out, so the
  // check passes without a fix text.
  for (const auto& [row, col] : {std::pair{17u, 6u}, std::pair{0u, 0u}, std::pair{20u, 25u}}) {
    const auto frames = film(10, [&](auto& f, auto) { px(f, row, col) = 0.9F; });
    const auto found = tactile_detect(frames, {});
    EXPECT_TRUE(lists(detector(found.health, "high").dead_pixels, row, col)) << row << "," << col;
    EXPECT_TRUE(lists(detector(found.health, "outlier").dead_pixels, row, col));
    EXPECT_EQ(found.health.dead_pixels, 0u);
    const auto check = run_tactile_check(frames, {});
    EXPECT_EQ(check.status, pass);
    EXPECT_EQ(check.summary, "0 dead pixels, 0 bad rows, 0 bad cols");
    EXPECT_FALSE(check.fix);
  }
}

TEST(TactileCheck, BadRowsAndCols) {
  const auto row_of_zeros = film(10, [](auto& f, auto) {
    for (std::size_t c = 0; c < kTactileCols; ++c) px(f, 3, c) = 0.0F;
  });
  const auto check = run_tactile_check(row_of_zeros, {});
  EXPECT_EQ(check.status, warn);
  // The row is counted once, and its 31 zero pixels do not show up again as dead pixels.
  EXPECT_EQ(check.summary, "0 dead pixels, 1 bad row, 0 bad cols");
  // Index 6 is the first place after the six zones.
  const auto& rows = check.children[6];
  EXPECT_EQ(rows.label, "Bad rows");
  EXPECT_EQ(rows.summary, "1 bad row(s)");
  EXPECT_EQ(rows.detail->dump(), R"({"rows":[3]})");

  // 15 of 31 is not more than half, 16 is.
  for (const auto& [n, bad] : {std::pair{15u, false}, std::pair{16u, true}}) {
    const auto frames = film(10, [&](auto& f, auto) {
      for (std::size_t c = 0; c < n; ++c) px(f, 7, c) = 0.0F;
    });
    EXPECT_EQ(tactile_detect(frames, {}).health.dead_rows.size(), bad ? 1u : 0u) << n;
  }

  const auto col_of_zeros = film(10, [](auto& f, auto) {
    // All 24 rows of the last column are zero, which also checks the far edge of the grid.
    for (std::size_t r = 0; r < kTactileRows; ++r) px(f, r, 30) = 0.0F;
  });
  const auto cols = run_tactile_check(col_of_zeros, {});
  EXPECT_EQ(cols.summary, "0 dead pixels, 0 bad rows, 1 bad col");
  EXPECT_EQ(cols.children.back().label, "Bad cols");
  EXPECT_EQ(cols.children.back().detail->dump(), R"({"cols":[30]})");
}

TEST(TactileCheck, StuckNeedsAReadingInEveryFrame) {
  // Frame 4 has no reading and the other nine read 0.0. That is enough for a low pixel, but a
  // stuck one must have a reading in all ten frames.
  const auto frames = film(10, [](auto& f, auto i) { px(f, 12, 12) = i == 4 ? -1.0F : 0.0F; });
  const auto h = tactile_detect(frames, {}).health;
  EXPECT_TRUE(lists(detector(h, "low").dead_pixels, 12, 12));
  EXPECT_FALSE(lists(detector(h, "stuck").dead_pixels, 12, 12));

  // One frame: every pixel with a reading is frozen; a row of zeros makes the row bad.
  const auto one = film(1, [](auto& f, auto) {
    for (std::size_t c = 0; c < kTactileCols; ++c) px(f, 0, c) = 0.0F;
    // Any negative value counts as no reading, not just -1.
    px(f, 9, 9) = -0.5F;
  });
  const auto h1 = tactile_detect(one, {}).health;
  // A single frame shows no change anywhere, so 743 of the 744 pixels look frozen; (9, 9) drops
  // out for lack of a reading.
  EXPECT_EQ(detector(h1, "stuck").dead_pixels.size(), kTactileFrameValues - 1);
  EXPECT_EQ(h1.dead_rows, std::vector<std::uint32_t>{0});
  EXPECT_FALSE(h1.p50[9][9]);
  // The median of one frame is the reading itself: pixel 32 gives 32 % 5 = 2, so about 0.12.
  EXPECT_EQ(h1.p50[1][1], quiet_frame(0)[kTactileCols + 1]);
}

// A hand pressing on the film for part of the sample or all of it: a pressed pixel that stands out from its
// neighbours is no jammed pixel, and a jammed one under the press is still found in the frames at rest.
TEST(TactileCheck, APressIsNoJamAndAJamIsFoundWhileTheFilmRests) {
  const auto pressed = [](std::vector<float>& f) {
    for (std::size_t r = 0; r <= 9; ++r) {
      // The block covers rows 0 to 9 and columns 13 to 25, so both the peak at (5, 23) and the
      // jammed pixel at (4, 15) lie inside it.
      for (std::size_t c = 13; c <= 25; ++c) px(f, r, c) = 5.0F;
    }
    px(f, 5, 23) = 30.0F;  // the pad's peak stands out from its neighbours
  };
  const struct {
    const char* name;
    std::size_t resting;  // frames at rest before the press
    std::vector<PixelCoord> dead;
    std::uint64_t rest_frames;
  } cases[] = {
      {"pressed for four fifths", 20, {{4, 15}}, 20},
      {"pressed throughout", 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = film(100, [&](auto& f, std::size_t i) {
      // The press has to come first. It writes 5.0 over (4, 15), and the next line puts the jammed
      // value back; in the other order the jam would be lost.
      if (i >= c.resting) pressed(f);
      px(f, 4, 15) = 1.0F;  // jammed, in the middle finger's zone
    });
    const auto check = run_tactile_check(frames, {});
    const auto h = tactile_detect(frames, {}).health;
    // With 20 frames at rest the jam is found from those 20 alone and the peak of 30 is not
    // reported. With none, the list is empty although the jammed pixel is there.
    EXPECT_EQ(h.dead_pixel_coords, c.dead);
    EXPECT_EQ(h.rest_frames, c.rest_frames);
    const bool resting = c.rest_frames > 0;
    EXPECT_EQ(check.children.back().label, resting ? "Palm" : "Film at rest") << check.children.back().label;
    // No frame at rest means no judgement, so the result is skip and not pass.
    EXPECT_EQ(check.status, resting ? warn : skip);
    if (!resting) {
      EXPECT_EQ(check.children.back().summary,
                "the film never came to rest during the sample; relax the hand and run the check again");
    }
  }
}

TEST(TactileCheck, OutlierMedianIsTheUpperOfFourNeighbours) {
  auto f = quiet_frame(0);
  // Around (10, 10): four neighbours without a reading, four reading 0, 0.25, 0.5, 0.75.
  const std::pair<std::size_t, std::size_t> around[] = {{9, 9}, {9, 10}, {9, 11}, {10, 9}, {10, 11}, {11, 9}, {11, 10}, {11, 11}};
  // The four readings sort to 0, 0.25, 0.5, 0.75, and the upper of the two middle ones is 0.5.
  // These fractions are exact in binary, so rounding does not blur the limit tested below.
  const float values[] = {-1, -1, -1, -1, 0.0F, 0.25F, 0.5F, 0.75F};
  for (std::size_t i = 0; i < 8; ++i) px(f, around[i].first, around[i].second) = values[i];
  // 0.75 is just far enough from 0.5 to be an outlier and 0.74 is not. With the lower middle
  // value, 0.25, as the median, 0.74 would be listed too.
  px(f, 10, 10) = 0.75F;
  const auto h = tactile_detect({f}, {}).health;
  EXPECT_TRUE(lists(detector(h, "outlier").dead_pixels, 10, 10));
  px(f, 10, 10) = 0.74F;
  // The temporary result lives until the end of this whole expression, long enough for the
  // reference that detector returns.
  EXPECT_FALSE(lists(detector(tactile_detect({f}, {}).health, "outlier").dead_pixels, 10, 10));
}

TEST(TactileCheck, FrameShapes) {
  auto frames = film(7, [](auto&, auto) {});
  // One value short is enough to make a frame invalid. The seven good frames are still judged, but
  // the status becomes warn because part of the data was ignored.
  for (int i = 0; i < 3; ++i) frames.push_back(std::vector<float>(kTactileFrameValues - 1, 0.1F));
  const auto partial = run_tactile_check(frames, {});
  EXPECT_EQ(partial.status, warn);
  EXPECT_EQ(partial.summary, "0 dead pixels, 0 bad rows, 0 bad cols (partial data)");
  EXPECT_EQ(partial.children.back().label, "Frame shape");
  EXPECT_EQ(partial.children.back().summary, "3 invalid frame(s) ignored");

  // With no valid frame left there is nothing to judge, so the check is skipped even though the
  // values of 0.9 would look hot.
  const auto invalid = run_tactile_check(Frames(2, std::vector<float>(3, 0.9F)), {});
  EXPECT_EQ(invalid.status, skip);
  EXPECT_EQ(invalid.summary, "no data: frame length mismatch");
  EXPECT_FALSE(invalid.fix);
  EXPECT_EQ(invalid.children.back().status, skip);
  EXPECT_EQ(invalid.children.back().summary, "all frames invalid (expected 744 values per frame)");
  const auto h = tactile_detect(Frames(2, std::vector<float>(3, 0.9F)), {}).health;
  // The grid of medians keeps its shape, with each entry empty.
  EXPECT_TRUE(std::all_of(h.p50.begin(), h.p50.end(),
                          [](const auto& row) { return std::none_of(row.begin(), row.end(), [](auto v) { return v.has_value(); }); }));

  // No frames at all is a separate case from invalid ones: there are no children and no detail.
  const auto empty = run_tactile_check({}, {});
  EXPECT_EQ(empty.status, skip);
  EXPECT_EQ(empty.summary, "no frames provided; nothing to diagnose");
  EXPECT_TRUE(empty.children.empty());
  EXPECT_FALSE(empty.detail);
  EXPECT_FALSE(empty.fix);
}

TEST(TactileCheck, GoldenDetail) {
  // A still film of 0.1 with a hot pixel, a dead row, an infinite and a silent pixel.
  Frames frames(5, std::vector<float>(kTactileFrameValues, 0.1F));
  for (auto& f : frames) {
    px(f, 5, 23) = 0.9F;
    px(f, 0, 0) = INFINITY;
    px(f, 23, 30) = -1.0F;
    for (std::size_t c = 0; c < kTactileCols; ++c) px(f, 12, c) = 0.0F;
  }
  // A frame with a single value, so that the expected text also covers an ignored frame.
  frames.push_back({0.5F});
  const auto check = run_tactile_check(frames, {});
  // If the file cannot be opened, the expected text is empty and the comparison fails.
  std::ifstream in(std::string(ZARN_DOCTOR_TEST_DIR) + "/diagnosis/golden/tactile_health.json");
  std::stringstream golden;
  golden << in.rdbuf();
  ASSERT_TRUE(check.detail);
  // The whole text is compared, so key order, number format and indentation must match as well;
  // the added newline stands for the one that ends the file.
  EXPECT_EQ(check.detail->dump(true) + "\n", golden.str());
}

}  // namespace
}  // namespace tactile_test
}  // namespace zarn::doctor
