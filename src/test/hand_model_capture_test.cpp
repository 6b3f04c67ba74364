// The capture of the optimiser's stderr after the last pose, in child processes on a pseudo-terminal: the
// spinner and the result line instead of the optimiser's text, stderr given back on every path, and no
// capture where there is no live display.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "commands/calib/hand_model/render.hpp"
#include "commands/calib/hand_model/solver_capture.hpp"
#include "console/style.hpp"
#include "console/text_width.hpp"
#include "test/hand_model/on_pty.hpp"
#include "test/hand_model/script.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

using Kind = HandModelOutcome::Kind;

constexpr std::string_view kSummary = "[optimize] done: 12345 evals in 3.2s, final cost = 0.00123\n";
// The line expected in place of kSummary: the count gains a thousands separator, the equals sign
// goes, and the parts are joined by middle dots.
constexpr std::string_view kResult = "Hand model optimized · 12,345 evals in 3.2s · final cost 0.00123";

// Addresses stderr by descriptor number, so the text goes wherever descriptor 2 points at that
// moment: the terminal, or the pipe during a capture.
void say(std::string_view text) { console::write_fd(STDERR_FILENO, text); }

// What the optimiser and the SDK's logs write while they run.
void optimiser_writes(bool summary) {
  // Writes from a thread of its own. The second write ends in the middle of a line that the third
  // completes, so the capture has to join pieces; the summary is followed by one more line, so it
  // cannot be taken to be the last.
  std::thread optimiser([summary] {
    say("[optimize] start: 61 parameters\n");
    say("2026-12-19T14:00:00Z WARN zarn_sdk::execute: a log line\n[optimize] iter 10 cost = 0.5");
    say(" (partial line)\n");
    if (summary) say(kSummary);
    say("[optimize] a line after the summary\n");
  });
  // Joined before returning, so everything has been written by the time the caller stops the
  // capture.
  optimiser.join();
}

// A listing taken before and after a capture reveals a leaked descriptor. The directory's own
// descriptor is listed too, but it gets the same lowest free number both times if nothing leaked.
// Sorting removes any dependence on the order readdir gives.
std::vector<std::string> open_fds() {
  std::vector<std::string> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(dir)) fds.emplace_back(e->d_name);
  ::closedir(dir);
  std::ranges::sort(fds);
  return fds;
}

// Tells whether a capture is in force: in the child stderr is normally a terminal device, and a
// pipe while it is captured.
bool stderr_is_pipe() {
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The display starts the capture on its own thread: wait for it (generously) before the optimiser writes.
void wait_for_capture() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!stderr_is_pipe()) {
    // A failed check in the child leaves through its own exit code, since the parent sees just the
    // screen and the wait status. Here 6 means that the capture did not start in time.
    if (std::chrono::steady_clock::now() > deadline) std::_Exit(6);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The fragments cover the plain lines, the log line and the line written in two pieces, so a leak
// of one kind is enough to fail.
void expect_no_optimiser_text(const std::string& screen) {
  for (const char* text : {"[optimize]", "a log line", "partial line", "61 parameters"})
    EXPECT_EQ(screen.find(text), std::string::npos) << text;
}

TEST(SolverCapture, ShowsTheSpinnerAndTheSummaryAlone) {
  const auto run = test::run_on_pty(100, 40, {{"TERM", "xterm"}}, [] {
    // Taken before the capture exists; the comparison comes after the inner scope has destroyed
    // it.
    const auto before = open_fds();
    {
      SolverCapture capture;
      start_solver_capture(capture);
      if (!stderr_is_pipe()) std::_Exit(7);
      optimiser_writes(true);
      // The summary was seen and its result line drawn, so the stop must hand nothing back.
      if (stop_solver_capture(capture)) std::_Exit(5);
      if (stderr_is_pipe()) std::_Exit(8);
    }
    say("after the capture\n");
    if (open_fds() != before) std::_Exit(4);
  });
  // The printed value is the raw wait status, where Linux keeps the exit code in the second byte:
  // exit code 5 shows as 1280.
  ASSERT_TRUE(test::exited_cleanly(run)) << run.status;
  const std::string bare = console::strip_ansi(run.screen);
  EXPECT_NE(bare.find("\r◒  Optimizing hand model…"), std::string::npos);
  // The carriage return shows the result drawn over the spinner's line. The terminal turns the
  // newline into "\r\n".
  EXPECT_NE(bare.find(std::string("\r") + std::string(kResult) + "\r\n"), std::string::npos) << bare;
  EXPECT_NE(bare.find("after the capture"), std::string::npos);
  expect_no_optimiser_text(run.screen);
  EXPECT_NE(run.screen.find("\x1b[38;5;10m\x1b[1mHand model optimized"), std::string::npos) << "green bold";
}

TEST(SolverCapture, ResultLines) {
  // The expected strings hold no escape codes, so colours are switched off first.
  console::set_colors_for_tests(console::Stream::Stderr, false);
  // The numbers appear when count, time and cost can all be read; otherwise the bare label is
  // used. Grouping starts at four digits: 999 stays as it is, 1000000 becomes 1,000,000. The
  // prefix must open the line, so a leading space gives no result.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"[optimize] done: 12345 evals in 3.2s, final cost = 0.00123", std::string(kResult)},
      {"[optimize] done: 12345 evals in 3.2s", "Hand model optimized"},
      {"[optimize] done: finished", "Hand model optimized"},
      {"[optimize] done: 999 evals in 1s, final cost = 2", "Hand model optimized · 999 evals in 1s · final cost 2"},
      {"[optimize] done: 1000000 evals in 1m, final cost = 2",
       "Hand model optimized · 1,000,000 evals in 1m · final cost 2"},
      {"[optimize] iter 3", std::nullopt},
      {" [optimize] done: 1 evals in 1s, final cost = 2", std::nullopt},
  };
  for (const auto& [line, result] : cases) EXPECT_EQ(solver_result_line(line), result) << line;
}

TEST(SolverCapture, ASummaryWithoutCostGivesTheBareLabel) {
  const auto run = test::run_on_pty(100, 40, {{"TERM", "xterm"}}, [] {
    SolverCapture capture;
    start_solver_capture(capture);
    say("[optimize] done: 12345 evals in 3.2s\n");
    if (stop_solver_capture(capture)) std::_Exit(5);
  });
  ASSERT_TRUE(test::exited_cleanly(run));
  const std::string bare = console::strip_ansi(run.screen);
  // The spinner line takes 25 columns and the bare label 20, so five spaces are needed to wipe out
  // its tail.
  EXPECT_NE(bare.find("\rHand model optimized     \r\n"), std::string::npos) << "padded over the spinner: " << bare;
  EXPECT_EQ(bare.find("evals"), std::string::npos);
}

// A whole run through the live renderer; `finish` ends it as the command would.
void live_run_with_optimiser(bool summary, const std::function<void(HandModelRenderer&)>& finish) {
  // The renderer lives in the inner scope, so the checks below run after its destruction. That
  // matters for the exception case, where nothing else ends the capture.
  const auto before = open_fds();
  {
    auto renderer = hand_model_renderer_new(OutputMode::Human, true, console::PictureSide::Left);
    for (const auto& event : test::six_pose_run())
      if (!render_hand_model_event(renderer, {.sn = "ZG1A0001"}, {.user_id = "u", .display_name = "A"}, event))
        std::_Exit(3);
    // Without this wait the optimiser could write before stderr is redirected, and its text would
    // land on the screen.
    wait_for_capture();
    optimiser_writes(summary);
    finish(renderer);
  }
  if (stderr_is_pipe()) std::_Exit(8);
  say("stderr is back\n");
  if (open_fds() != before) std::_Exit(4);
}

TEST(SolverCapture, TheLiveDisplayCapturesAfterTheLastPoseAndGivesStderrBack) {
  // `summary` decides whether the optimiser prints its closing line, and so whether the result
  // line is expected.
  struct Case {
    const char* name;
    bool summary;
    std::function<void(HandModelRenderer&)> finish;
  };
  const Case cases[] = {
      {"success", true,
       [](HandModelRenderer& r) {
         finish_hand_model_renderer(r, {Kind::Success, {}});
       }},
      {"failure without a summary", false,
       [](HandModelRenderer& r) {
         finish_hand_model_renderer(r, {Kind::Failed, "result could not be decoded"});
       }},
      {"cancelled", false,
       [](HandModelRenderer& r) {
         finish_hand_model_renderer(r, {Kind::Cancelled, {}});
       }},
      // An exception unwinds through the renderer: it is dropped unfinished.
      {"exception", false,
       [](HandModelRenderer&) {
         try {
           throw std::runtime_error("boom");
         } catch (...) {
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run =
        test::run_on_pty(100, 40, {{"TERM", "xterm"}}, [&] { live_run_with_optimiser(c.summary, c.finish); });
    ASSERT_TRUE(test::exited_cleanly(run)) << run.status;
    const std::string bare = console::strip_ansi(run.screen);
    EXPECT_NE(bare.find("Step 6/6 finished · Four-finger 90-degree bend"), std::string::npos);
    EXPECT_NE(bare.find("Optimizing hand model…"), std::string::npos);
    // Checks both directions: the result line must appear with a summary and must be absent
    // without one.
    EXPECT_EQ(bare.find(kResult) != std::string::npos, c.summary);
    EXPECT_NE(bare.find("stderr is back"), std::string::npos);
    expect_no_optimiser_text(run.screen);
    if (std::string(c.name) == "exception") {
      EXPECT_EQ(bare.find("Calibration cancelled"), std::string::npos) << "an unwinding command prints no outcome";
    }
    // stderr was back before the outcome lines.
    if (std::string(c.name) == "failure without a summary") {
      EXPECT_LT(bare.find("Optimizing hand model…"), bare.find("Calibration failed"));
    }
  }
}

TEST(SolverCapture, NothingIsCapturedWithoutTheLiveDisplay) {
  // Two separate reasons for having no live display: human output that is not interactive, and the
  // JSON modes even when interactive is true.
  for (const auto& [mode, interactive] :
       {std::pair{OutputMode::Human, false}, std::pair{OutputMode::Json, true}, std::pair{OutputMode::Jsonl, true}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const auto run = test::run_on_pty(100, 40, {{"TERM", "xterm"}}, [mode, interactive] {
      auto renderer = hand_model_renderer_new(mode, interactive, console::PictureSide::Right);
      for (const auto& event : test::six_pose_run())
        (void)render_hand_model_event(renderer, {.sn = "S"}, {.user_id = "u", .display_name = "A"}, event);
      if (stderr_is_pipe()) std::_Exit(8);
      // With no capture in place the optimiser's line must reach the terminal unchanged.
      say(kSummary);
      finish_hand_model_renderer(renderer, {Kind::Success, {}});
    });
    ASSERT_TRUE(test::exited_cleanly(run)) << run.status;
    EXPECT_NE(run.screen.find("[optimize] done: 12345 evals in 3.2s, final cost = 0.00123"), std::string::npos);
    EXPECT_EQ(run.screen.find("Optimizing hand model"), std::string::npos);
  }
}

// Stopping must be harmless on an object that was never started. No child is needed, as stderr is
// not redirected.
TEST(SolverCapture, ACaptureThatNeverStartedStopsQuietly) {
  SolverCapture capture;
  EXPECT_FALSE(capture.capturing());
  EXPECT_EQ(stop_solver_capture(capture), std::nullopt);
}

}  // namespace
}  // namespace zarn::cli::calib::hand_model
