// The live display of `calib hand-model` in a child process on a pseudo-terminal: the pose pictures or why
// they are hidden, the step lines, and the outcome lines.

#include <gtest/gtest.h>

#include "commands/calib/hand_model/live_display.hpp"
#include "commands/calib/hand_model/progress_view.hpp"
#include "commands/calib/hand_model/render.hpp"
#include "console/pose_illustration.hpp"
#include "console/text_width.hpp"
#include "test/hand_model/on_pty.hpp"
#include "test/hand_model/script.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

using Kind = HandModelOutcome::Kind;

const report::calibration::DeviceIdentity kDevice{.sn = "ZG1A0001"};
const report::calibration::UserIdentity kUser{.user_id = "u-1", .display_name = "Ada"};

// The scripted run through the renderer a terminal session gets, up to `events` events.
std::function<void()> live_run(HandModelOutcome outcome, std::size_t events = 24) {
  // Captured by value, because the function runs later, in the child process, after live_run has
  // returned.
  return [outcome, events] {
    auto renderer = hand_model_renderer_new(OutputMode::Human, true, console::PictureSide::Right);
    const auto run = test::six_pose_run();
    // Stops at the shorter of the two limits, so a small count leaves the run in the middle of a
    // step. A render that fails ends the child at once with status 3, which the parent sees in the
    // run's status.
    for (std::size_t i = 0; i < events && i < run.size(); ++i)
      if (!render_hand_model_event(renderer, kDevice, kUser, run[i])) std::_Exit(3);
    finish_hand_model_renderer(renderer, outcome);
  };
}

// Counts matches that do not overlap. The searched text must not be empty, since the search
// position would then never advance.
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Gives an empty string for a pose or side that the table lacks. An empty string is found in any
// screen, so callers must pass poses the table has.
std::string picture(std::string_view pose, console::PictureSide side) {
  for (const auto& p : console::pose_pictures())
    if (p.pose == pose && p.side == side) return std::string(p.text);
  return {};
}

// A picture as the terminal shows it: its rows end in CR LF.
std::string on_terminal(std::string text) {
  // The table stores bare line feeds and the terminal driver adds the carriage returns, so the
  // text must be converted before it is searched for in the raw screen.
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST(HandModelLive, LargeTerminalShowsThePictures) {
  const auto run = test::run_on_pty(100, 40, {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}},
                                    live_run({.kind = Kind::Success, .message = {}}));
  ASSERT_TRUE(test::exited_cleanly(run)) << run.status;
  EXPECT_EQ(run.screen.find("GUIDE HIDDEN"), std::string::npos);
  // Searched in the raw screen, since the pictures carry their own colour sequences; the text
  // lines below are searched with the sequences removed.
  for (const char* pose : test::kScriptPoses)
    EXPECT_NE(run.screen.find(on_terminal(picture(pose, console::PictureSide::Right))), std::string::npos) << pose;
  const std::string bare = console::strip_ansi(run.screen);
  EXPECT_NE(bare.find("Step 4/6 · Pinch thumb + ring · Touch thumb tip to ring fingertip."), std::string::npos);
  EXPECT_NE(bare.find("Hold still · 0.2/3.0s  ■ □ □"), std::string::npos) << "status line with its bar";
  EXPECT_NE(bare.find("Fingertip distance: off by 12.3mm; move the two fingertips closer"), std::string::npos);
  // The two lines agree: 32.3 mm measured less the 20.0 mm allowed is the 12.3 mm in the advice
  // above.
  EXPECT_NE(bare.find("ADJUST Fingertip distance · thumb-index: 32.3mm / <= 20.0mm"), std::string::npos);
  // Every step closes with its line, once.
  for (int step = 1; step <= 6; ++step) {
    // A live block may be drawn many times, but its closing line must stay on the screen exactly
    // once.
    const std::string line = "Step " + std::to_string(step) + "/6 finished · ";
    EXPECT_EQ(count(bare, line), 1u) << line;
  }
  EXPECT_NE(bare.find("Step 6/6 finished · Four-finger 90-degree bend"), std::string::npos);
}

TEST(HandModelLive, SmallOrDumbTerminalsHideThePictures) {
  const std::string hidden =
      "GUIDE HIDDEN Enlarge the terminal to at least 81 columns × 38 rows and rerun zarn calib hand-model to view "
      "the gesture guide.";
  // The first terminal is one column too narrow for the 81 needed. The second is wide enough and
  // is refused for its TERM alone. Both have 40 rows, above the 38 needed.
  for (const auto& [cols, term] : {std::pair<unsigned short, const char*>{80, "xterm"}, {100, "dumb"}}) {
    SCOPED_TRACE(std::string(term) + " " + std::to_string(cols));
    const auto run = test::run_on_pty(cols, 40, {{"TERM", term}, {"NO_COLOR", ""}},
                                      live_run({.kind = Kind::Success, .message = {}}, 3));
    ASSERT_TRUE(test::exited_cleanly(run));
    EXPECT_NE(console::strip_ansi(run.screen).find(hidden), std::string::npos) << run.screen;
    // The hint contains no braille, so this one glyph is enough to tell that a picture was drawn.
    EXPECT_EQ(run.screen.find("⠉"), std::string::npos) << "no picture";
  }
}

TEST(HandModelLive, NoColorKeepsTheBraille) {
  const auto run = test::run_on_pty(100, 40, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}},
                                    live_run({.kind = Kind::Success, .message = {}}, 3));
  ASSERT_TRUE(test::exited_cleanly(run));
  // Without colour the same dots are expected, so the reference is the table's picture with its
  // sequences removed.
  const std::string bare_picture = console::strip_ansi(picture("flat_open", console::PictureSide::Right));
  EXPECT_NE(run.screen.find(on_terminal(bare_picture)), std::string::npos);
  // The block is still redrawn in place, but nothing is coloured.
  EXPECT_EQ(run.screen.find("m\xe2\xa0"), std::string::npos);
  // Looks at each escape sequence in turn: skips ESC and the bracket, then the digits, and checks
  // the byte that follows. A cursor move such as ESC [ 2 A stops at A and passes, while ESC [ 0 m
  // fails.
  for (std::size_t at = run.screen.find('\x1b'); at != std::string::npos; at = run.screen.find('\x1b', at + 1)) {
    std::size_t end = at + 2;
    while (end < run.screen.size() && std::isdigit(static_cast<unsigned char>(run.screen[end]))) ++end;
    // A sequence cut off at the end of the output would make the next line read past the string.
    ASSERT_LT(end, run.screen.size());
    EXPECT_NE(run.screen[end], 'm') << "a colour sequence at " << at;
  }
}

TEST(HandModelLive, OutcomeLines) {
  struct Case {
    HandModelOutcome outcome;
    // Where the script stops decides which block is open: 14 events end inside step 4, and 16 end
    // after step 4 has closed.
    std::size_t events;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  // A pose timeout, known by its text or by the code 0x4101, gets its own step line in place of
  // "Calibration failed". Other failures name the open step, if there is one, and then add that
  // line. A cancel must report the step neither as failed nor as finished.
  const Case cases[] = {
      {{Kind::Failed, "Pose 'pinch_ring' timed out after 120s"},
       14,
       {"Step 4 timed out after 120 seconds · Pinch thumb + ring",
        "This pose did not pass within 120 seconds. Adjust the pose and rerun `zarn calib hand-model`."},
       {"Calibration failed"}},
      {{Kind::Failed, "execute error 0x4101"},
       14,
       {"Step 4 timed out after 120 seconds · Pinch thumb + ring"},
       {"Calibration failed"}},
      {{Kind::Failed, "device disconnected"},
       14,
       {"Step 4 failed · Pinch thumb + ring", "Calibration failed"},
       {"120 seconds"}},
      // After a step closed no block is open: only the second line.
      {{Kind::Failed, "device disconnected"}, 16, {"Calibration failed"}, {"Step 4 failed", "Step 5 failed"}},
      {{Kind::Cancelled, ""}, 14, {"Calibration cancelled"}, {"Step 4 finished", "failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome.message);
    const auto run = test::run_on_pty(100, 40, {{"TERM", "xterm"}}, live_run(c.outcome, c.events));
    ASSERT_TRUE(test::exited_cleanly(run));
    const std::string bare = console::strip_ansi(run.screen);
    for (const auto& line : c.shown) EXPECT_NE(bare.find(line), std::string::npos) << line;
    for (const auto& line : c.absent) EXPECT_EQ(bare.find(line), std::string::npos) << line;
    // Palette colour 9, bright red, followed by bold. It is checked in the raw screen because bare
    // no longer has any sequences.
    EXPECT_NE(run.screen.find("\x1b[38;5;9m\x1b[1m"), std::string::npos) << "red bold";
  }
}

// Either the error code or the phrase with 120 seconds is enough. Letter case and a space before
// the "s" do not matter, but the number alone or another duration does not count.
TEST(HandModelLive, TimeoutRule) {
  EXPECT_TRUE(is_pose_timeout("Pose 'pinch_ring' timed out after 120s"));
  EXPECT_TRUE(is_pose_timeout("calibrate failed (0x4101): anything"));
  EXPECT_TRUE(is_pose_timeout("TIMED OUT after 120 s"));
  EXPECT_FALSE(is_pose_timeout("Pose 'pinch_ring' timed out after 30s"));
  EXPECT_FALSE(is_pose_timeout("120 frames collected"));
}

// The JSON modes keep stdout for their records; the wearer still reads every pose on stderr.
TEST(HandModelRenderer, JsonModesKeepStdoutForRecordsAndGuideTheWearerOnStderr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    // The inner block destroys the renderer before the captures are read, so text written on its
    // destruction is included as well.
    auto renderer = hand_model_renderer_new(OutputMode::Json, true, console::PictureSide::Left);
    for (const auto& event : test::six_pose_run())
      EXPECT_TRUE(render_hand_model_event(renderer, kDevice, kUser, event).has_value());
    finish_hand_model_renderer(renderer, {.kind = Kind::Success, .message = {}});
  }
  // The renderer adds nothing to stdout in Json mode, not even at the end, which leaves the stream
  // free for the command's own record.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string json_err = testing::internal::GetCapturedStderr();

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    auto renderer = hand_model_renderer_new(OutputMode::Jsonl, true, console::PictureSide::Left);
    for (const auto& event : test::six_pose_run())
      EXPECT_TRUE(render_hand_model_event(renderer, kDevice, kUser, event).has_value());
  }
  const std::string jsonl = testing::internal::GetCapturedStdout();
  const std::string jsonl_err = testing::internal::GetCapturedStderr();
  // The script has 24 events, so as many line ends as record openings means one record per line
  // and no other lines.
  EXPECT_EQ(count(jsonl, "\n"), 24u);
  EXPECT_EQ(count(jsonl, R"({"schema_version":2,"event":"progress")"), 24u);

  for (const std::string& err : {json_err, jsonl_err}) {
    // No brace may appear, which shows that the records do not leak into the wearer's guidance.
    EXPECT_EQ(err.find("{"), std::string::npos) << err;
    for (const auto& event : test::six_pose_run()) {
      // The expected title is derived from the event by the parsing and view functions, so a
      // change to the script needs no change here.
      const auto view = progress_view_from_feedback(sdk::parse_calibrate_feedback(event));
      EXPECT_NE(err.find(view.title), std::string::npos) << view.title << "\n" << err;
    }
  }
}

}  // namespace
}  // namespace zarn::cli::calib::hand_model
