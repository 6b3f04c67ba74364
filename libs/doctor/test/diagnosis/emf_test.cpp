/*
 * Builds frames of coil amplitudes with chosen rows or columns made weak, and checks the verdict
 * per finger and for the whole hand. A frame counts against a finger when a full row, a full
 * column or all nine amplitudes are low; the share of such frames decides between warn and fail,
 * and the most frequent pattern names the fault. Frames of the wrong length are left out and
 * reported in a child of their own. The helpers take a frame by value and return it, so defects
 * can be chained.
 */
#include "zarn/doctor/diagnosis/device/zarn_glove/emf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace zarn::doctor {
namespace emf_test {  // its own names in the unity unit it shares
namespace {

using enum CheckStatus;
using Frames = std::vector<std::vector<float>>;

// The two values lie on either side of the 0.5 that the tests use as the limit for a low
// amplitude.
constexpr float kStrong = 2.0F;
constexpr float kWeak = 0.1F;

// A frame whose amplitudes are all strong.
std::vector<float> strong_frame() { return std::vector<float>(kEmfFrameValues, kStrong); }
// A finger takes 18 values, and its 3 by 3 amplitudes come first, row by row. Middle finger, row
// 2, column 1 is 18 * 2 + 3 * 2 + 1 = 43.
float& at(std::vector<float>& frame, EmfFinger f, int row, int col) {
  return frame[18 * static_cast<std::size_t>(f) + 3 * row + col];
}
std::vector<float> with_low_row(std::vector<float> frame, EmfFinger f, int row) {
  for (int c = 0; c < 3; ++c) at(frame, f, row, c) = kWeak;
  return frame;
}
std::vector<float> with_low_col(std::vector<float> frame, EmfFinger f, int col) {
  for (int r = 0; r < 3; ++r) at(frame, f, r, col) = kWeak;
  return frame;
}
// With all rows low all columns are low too, so the check has to count this pattern apart from a
// row or column fault.
std::vector<float> with_all_low(std::vector<float> frame, EmfFinger f) {
  for (int r = 0; r < 3; ++r) frame = with_low_row(std::move(frame), f, r);
  return frame;
}
// n frames of which the first `bad` come from make, the rest strong.
template <class Make>
Frames frames(std::size_t n, std::size_t bad, Make make) {
  Frames out;
  // make runs once per bad frame, so each entry is a frame of its own.
  for (std::size_t i = 0; i < n; ++i) out.push_back(i < bad ? make() : strong_frame());
  return out;
}

// Three bad frames in ten give 0.3 and a warning, six give 0.6 and a failure. The limit itself
// still warns: 5 of 10 equals the default 0.5, and 10 of 10 equals a fail_ratio of 1. With a
// fail_ratio of 0 a single bad frame fails.
TEST(EmfCheck, ThumbRowLowIn3Or6OfTen) {
  const auto make = [] { return with_low_row(strong_frame(), EmfFinger::thumb, 0); };
  const auto warned = run_emf_check(frames(10, 3, make), {});
  EXPECT_EQ(warned.id, "emf_disconnect");
  EXPECT_EQ(warned.label, "EMF disconnect check");
  EXPECT_EQ(warned.status, warn);
  EXPECT_EQ(warned.summary, "1 finger(s) abnormal");
  EXPECT_EQ(warned.fix, "If the issue persists, it may indicate a faulty coil or module, please contact support");
  ASSERT_EQ(warned.children.size(), 5u);
  const auto& thumb = warned.children[0];
  EXPECT_EQ(thumb.label, "Thumb");
  EXPECT_EQ(thumb.status, warn);
  EXPECT_EQ(thumb.summary, "RX receiver fault (coil / lead broken)");
  ASSERT_EQ(thumb.children.size(), 1u);
  EXPECT_EQ(thumb.children[0].label, "RX");
  EXPECT_EQ(thumb.children[0].summary, "receiver fault (coil / lead broken)");
  EXPECT_EQ(warned.children[1].summary, "normal");

  const auto health = emf_disconnect_check(frames(10, 3, make), 0.5F, 0.5F);
  // Exact comparison works because 3 / 10 rounded to float is the same value as the literal 0.3F.
  EXPECT_EQ(health.fingers[0].abnormal_ratio, 0.3F);
  EXPECT_EQ(health.abnormal_fingers, std::vector{EmfFinger::thumb});

  EXPECT_EQ(run_emf_check(frames(10, 6, make), {}).status, fail);
  EXPECT_EQ(run_emf_check(frames(10, 5, make), {}).status, warn);  // ratio equal to fail_ratio
  EXPECT_EQ(run_emf_check(frames(10, 10, make), {.fail_ratio = 1.0F}).status, warn);
  EXPECT_EQ(run_emf_check(frames(10, 1, make), {.fail_ratio = 0.0F}).status, fail);
}

TEST(EmfCheck, LowIsBelowAmpLowOrNotFinite) {
  // Every amplitude equal to amp_low is not low.
  const auto equal = run_emf_check(Frames(4, std::vector<float>(kEmfFrameValues, 0.5F)), {});
  EXPECT_EQ(equal.status, pass);
  EXPECT_EQ(equal.summary, "all 5 fingers normal");
  EXPECT_FALSE(equal.fix);

  // One NaN in a strong row makes no abnormal frame; a row of NaN and infinities does.
  auto one_nan = strong_frame();
  // The other two amplitudes in its row and in its column stay strong, so neither line is low as a
  // whole.
  at(one_nan, EmfFinger::index, 1, 1) = std::nanf("");
  EXPECT_EQ(run_emf_check({one_nan}, {}).status, pass);
  auto odd_row = strong_frame();
  at(odd_row, EmfFinger::index, 1, 0) = std::nanf("");
  // Positive infinity lies above the limit, yet it counts as low because it is not finite.
  at(odd_row, EmfFinger::index, 1, 1) = INFINITY;
  at(odd_row, EmfFinger::index, 1, 2) = -INFINITY;
  EXPECT_EQ(emf_disconnect_check({odd_row}, 0.5F, 0.5F).fingers[1].rx_row_frames, 1u);
}

// On equal counts the whole-finger pattern wins over RX, and RX wins over TX. Children name the
// separate faults, so they are absent when the whole finger is the verdict.
TEST(EmfCheck, VerdictTies) {
  const auto f = EmfFinger::middle;
  // rx 2, tx 2, all-low 1: RX, children RX and TX.
  Frames mixed = {with_low_row(strong_frame(), f, 2), with_low_row(strong_frame(), f, 0), with_low_col(strong_frame(), f, 1),
                  with_low_col(strong_frame(), f, 2), with_all_low(strong_frame(), f)};
  const auto check = run_emf_check(mixed, {});
  const auto& middle = check.children[2];
  // All five frames are bad, a ratio of 1.0 and so above 0.5.
  EXPECT_EQ(middle.status, fail);
  EXPECT_EQ(middle.summary, "RX receiver fault (coil / lead broken)");
  ASSERT_EQ(middle.children.size(), 2u);
  EXPECT_EQ(middle.children[0].label, "RX");
  EXPECT_EQ(middle.children[1].label, "TX");
  EXPECT_EQ(middle.children[1].summary, "transmitter fault (needs cross-finger + TX feedback confirmation)");
  EXPECT_EQ(middle.children[1].status, fail);

  // all-low 2, rx 2: the whole-finger verdict, no children.
  Frames all_low = {with_all_low(strong_frame(), f), with_all_low(strong_frame(), f), with_low_row(strong_frame(), f, 1),
                    with_low_row(strong_frame(), f, 1)};
  // Six strong frames bring the ratio down to 4 / 10, which warns instead of failing.
  for (int i = 0; i < 6; ++i) all_low.push_back(strong_frame());
  const auto whole = run_emf_check(all_low, {}).children[2];
  EXPECT_EQ(whole.status, warn);
  EXPECT_EQ(whole.summary, "whole finger signal all low (data line broken / module fault)");
  EXPECT_TRUE(whole.children.empty());

  // tx only.
  Frames tx = {with_low_col(strong_frame(), f, 0), strong_frame(), strong_frame()};
  EXPECT_EQ(run_emf_check(tx, {}).children[2].summary,
            "TX transmitter fault (needs cross-finger + TX feedback confirmation)");
}

// One value too few or too many makes a frame invalid. As long as some frames are valid the
// fingers are judged on those, but the result still warns; with none left it is a skip, not a
// pass.
TEST(EmfCheck, FrameShapes) {
  Frames partial(8, strong_frame());
  partial.push_back(std::vector<float>(95, kStrong));
  partial.push_back(std::vector<float>(95, kStrong));
  const auto p = run_emf_check(partial, {});
  EXPECT_EQ(p.status, warn);
  EXPECT_EQ(p.summary, "all 5 fingers normal (partial data)");
  ASSERT_EQ(p.children.size(), 6u);
  EXPECT_EQ(p.children[5].label, "Frame shape");
  EXPECT_EQ(p.children[5].summary, "ignored 2 invalid frame(s); expected 96 values per frame");
  EXPECT_FALSE(p.fix);

  const auto wrong = run_emf_check(Frames(3, std::vector<float>(97, kStrong)), {});
  EXPECT_EQ(wrong.status, skip);
  EXPECT_EQ(wrong.summary, "no data: frame length mismatch");
  EXPECT_FALSE(wrong.fix);
  ASSERT_EQ(wrong.children.size(), 6u);
  EXPECT_EQ(wrong.children[0].status, skip);
  EXPECT_EQ(wrong.children[0].summary, "No valid frames analyzed; expected 96 values per frame");
  EXPECT_EQ(wrong.children[5].status, skip);
  EXPECT_EQ(wrong.children[5].summary, "all 3 frame(s) invalid; expected 96 values per frame");

  // Without frames there is no bad shape to report, so the sixth child is missing although the
  // summary is the same.
  const auto none = run_emf_check({}, {});
  EXPECT_EQ(none.status, skip);
  EXPECT_EQ(none.summary, "no data: frame length mismatch");
  EXPECT_EQ(none.children.size(), 5u);
}

// A file that cannot be opened yields an empty string, so the comparison fails instead of passing
// unnoticed.
std::string golden(const char* name) {
  std::ifstream in(std::string(ZARN_DOCTOR_TEST_DIR) + "/diagnosis/golden/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmfCheck, GoldenDetail) {
  Frames f = frames(10, 3, [] { return with_low_row(strong_frame(), EmfFinger::thumb, 0); });
  // A frame of one value, so that the record also covers an ignored frame.
  f.push_back({1.0F});
  const auto check = run_emf_check(f, {});
  ASSERT_TRUE(check.detail);
  // The dump has no newline at its end, but the stored file does.
  EXPECT_EQ(check.detail->dump(true) + "\n", golden("emf_health.json"));
}

}  // namespace
}  // namespace emf_test
}  // namespace zarn::doctor
