// The plain progress lines of `calib hand-model`, against a clock the test moves.

#include <gtest/gtest.h>

#include "commands/calib/hand_model/linear_lines.hpp"
#include "console/style.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

using namespace std::chrono_literals;

// The two lambdas hold this, so a Harness must stay where it was built; a copy or a move would
// leave lines reading the clock and writing the text of the old object.
struct Harness {
  std::chrono::steady_clock::time_point now{};
  std::string out;
  LinearLines lines{[this] { return now; }, [this](std::string_view text) { out += text; }};

  // Returns what was written since the last call and empties the buffer, so each expectation sees
  // only the newest output.
  std::string take() { return std::exchange(out, {}); }
};

// The pose name is fixed, so the title stays "Pinch thumb + ring" whatever step a test passes.
HandModelProgressView view(std::uint32_t step, std::string state, float fraction,
                           std::optional<PoseTimer> timer = std::nullopt, std::vector<std::string> advice = {}) {
  HandModelProgressView v;
  v.step = step;
  v.total = 6;
  v.pose_name = "pinch_ring";
  v.title = pose_title(v.pose_name);
  v.state = std::move(state);
  v.fraction = fraction;
  v.timer = timer;
  v.advice = std::move(advice);
  return v;
}

TEST(HandModelLinear, ThrottlesMovingNumbersToOneLineASecond) {
  // The expected lines are compared whole, so colour sequences have to be off.
  console::set_colors_for_tests(console::Stream::Stderr, false);
  Harness h;
  // The fraction follows from the timer: 0.3 of 3.0 s gives 10%, and 1.3 of 3.0 s gives 43%.
  const auto stable = [](float elapsed) {
    return view(4, "waiting_stable", elapsed / 3.0f, PoseTimer{.elapsed = elapsed, .total = 3.0f});
  };
  h.lines.render(view(4, "waiting_movement", 0));
  EXPECT_EQ(h.take(),
            "Hand model calibration · step 4/6 · Pinch thumb + ring · Open your palm, then move into the pose · 0%\n");
  h.lines.render(view(4, "waiting_movement", 0));  // the same text: nothing, whatever the time
  h.now += 5s;
  h.lines.render(view(4, "waiting_movement", 0));
  EXPECT_EQ(h.take(), "");

  h.now += 100ms;  // a new state is written at once
  h.lines.render(stable(0.3f));
  EXPECT_EQ(h.take(), "Hand model calibration · step 4/6 · Pinch thumb + ring · Hold still · 0.3/3.0s · 10%\n");
  h.now += 500ms;  // only the numbers moved: held back
  h.lines.render(stable(0.8f));
  EXPECT_EQ(h.take(), "");
  // 500 ms and 499 ms make 999 ms since the last written line, one short of the limit, so this
  // line is still held back.
  h.now += 499ms;
  h.lines.render(stable(1.3f));
  EXPECT_EQ(h.take(), "");
  h.now += 1ms;  // a second after the last written line
  // The same view was offered 1 ms earlier and held back. It is written now, so the comparison
  // must be with the last line written, not the last one offered.
  h.lines.render(stable(1.3f));
  EXPECT_EQ(h.take(), "Hand model calibration · step 4/6 · Pinch thumb + ring · Hold still · 1.3/3.0s · 43%\n");

  // The clock has not moved since the previous line, so a changed step or state passes the
  // one-second limit. Without a timer the seconds part is left out.
  h.lines.render(view(5, "waiting_stable", 0.0f));  // the next step at once
  EXPECT_EQ(h.take(), "Hand model calibration · step 5/6 · Pinch thumb + ring · Hold still · 0%\n");
  h.lines.render(view(5, "done", 1.0f));
  EXPECT_EQ(h.take(), "Hand model calibration · step 5/6 · Pinch thumb + ring · Pose collected · 100%\n");
}

TEST(HandModelLinear, PercentRoundsToTenthsThenFloors) {
  // 0.9994 is 99.94%, which rounds to 99.9 and floors to 99; 0.9996 is 99.96%, which rounds to
  // 100.0 and shows as 100.
  const std::pair<float, const char*> cases[] = {{0.0f, "0%"},     {0.1234f, "12%"},  {0.1995f, "20%"},
                                                 {0.9994f, "99%"}, {0.9996f, "100%"}, {1.0f, "100%"}};
  for (const auto& [fraction, percent] : cases) {
    const std::string line = linear_line(view(1, "collecting", fraction));
    // The separator is part of the expected ending; without it "0%" would also match a line that
    // ends in "100%".
    EXPECT_TRUE(line.ends_with(std::string(" · ") + percent)) << fraction << ": " << line;
  }
}

TEST(HandModelLinear, AdviceOnlyWhenItChanges) {
  Harness h;
  const std::vector<std::string> advice{"thumb-index:", "Fingertip distance: off by 12.3mm; move closer"};
  h.lines.render(view(2, "waiting_stable", 0.1f, std::nullopt, advice));
  EXPECT_EQ(h.take(),
            "Hand model calibration · step 2/6 · Pinch thumb + ring · Hold still · 10%\n"
            "  thumb-index:\n  Fingertip distance: off by 12.3mm; move closer\n");
  // Three seconds are well past the limit, so it is the unchanged text that keeps this render
  // silent, not the throttle.
  h.now += 3s;
  h.lines.render(view(2, "waiting_stable", 0.1f, std::nullopt, advice));
  EXPECT_EQ(h.take(), "");
  h.lines.render(view(2, "waiting_stable", 0.1f, std::nullopt, {}));  // cleared: nothing to write
  EXPECT_EQ(h.take(), "");
  // The progress text is the same as before, so the new advice comes out alone, without repeating
  // the progress line.
  h.lines.render(view(2, "waiting_stable", 0.1f, std::nullopt, {"motion: hand is moving too much"}));
  EXPECT_EQ(h.take(), "  motion: hand is moving too much\n");
}

}  // namespace
}  // namespace zarn::cli::calib::hand_model
