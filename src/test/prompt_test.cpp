// The prompts against a pseudo-terminal: keys typed on its master side, the prompt reading the slave side in
// raw mode.
#include <gtest/gtest.h>

#include <future>

#include "console/keys.hpp"
#include "console/log_sink.hpp"
#include "console/prompt.hpp"
#include "console/spinner.hpp"
#include "console/style.hpp"
#include "test/hand_model/on_pty.hpp"
#include "test/pty.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::cli::console {
namespace prompt_test {  // its own names in the unity unit it shares
namespace {

using test::Pty;

// Runs `prompt` on the pty and types each key group once the prompt has drawn one more frame (each frame
// shows the prompt's text `marker` once).
template <class F>
auto drive(Pty& pty, std::string_view marker, F prompt, std::initializer_list<std::string_view> keys) {
  // The prompt blocks while it reads keys, so it runs on its own thread and this one does the
  // typing. The lambda holds `prompt` and `pty` by reference, which is sound because `get()` below
  // waits for that thread before `drive` returns.
  auto result = std::async(std::launch::async, [&] { return prompt(pty.io()); });
  // The screen text accumulates and is never reset, so frames are counted from the start: one
  // marker must show before the first key group, two before the second, and so on. A key group
  // that causes no redraw would make the next wait time out.
  std::size_t frames = 1;
  for (auto k : keys) {
    // A missing frame is recorded but the keys are still typed. Giving up here would leave the
    // prompt without the key that ends it, and the thread could never be joined.
    EXPECT_TRUE(pty.wait_for(marker, frames)) << pty.screen();
    pty.type(k);
    ++frames;
  }
  // Blocks until the prompt returns, so the last key group has to be one that ends it.
  return result.get();
}

// The drawn text is compared bare.
class Prompts : public ::testing::Test {
 protected:
  // With colour on, escape sequences could split strings such as "● pear (green)" and the searches
  // in the tests would miss them.
  void SetUp() override { set_colors_for_tests(Stream::Stderr, false); }
};

// Results are indexes into this list: apple 0, pear 1, plum 2. Only pear has a hint, so the tests
// can tell when the cursor is on it.
const SelectPrompt kFruit{.prompt = "Pick a fruit",
                          .items = {{.label = "apple"}, {.label = "pear", .hint = "green"}, {.label = "plum"}}};

TEST_F(Prompts, SelectArrowsMoveTheCursorAndEnterChooses) {
  struct Case {
    std::initializer_list<std::string_view> keys;
    std::size_t chosen;
  };
  // The cursor starts at 0. Three downs go 0 to 1 to 2 and back to 0, which checks the wrap at the
  // bottom as the single up checks it at the top.
  const Case cases[] = {
      {{"\r"}, 0},
      {{"\x1b[B", "\r"}, 1},
      {{"\x1bOB", "\x1b[B", "\r"}, 2},  // both cursor-key forms
      {{"\x1b[A", "\r"}, 2},            // up from the first entry wraps to the last
      {{"\x1b[B", "\x1b[B", "\x1b[B", "\r"}, 0},
      {{"x", "\x1b[5~", "\r"}, 0},      // keys the list does not use change nothing
  };
  for (const auto& c : cases) {
    // A fresh terminal for each case, because frames left from an earlier case would satisfy the
    // waits in `drive` too early.
    Pty pty;
    ASSERT_TRUE(pty.ok());
    auto r = drive(pty, "Pick a fruit", [](PromptIo io) { return select(kFruit, io); }, c.keys);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.chosen);
  }
}

TEST_F(Prompts, SelectEscapeAndCtrlCAreInterruptionsAndTheInputClosingIsAnError) {
  // The lone ESC byte also begins the arrow sequences used above, so the prompt must take it for
  // Escape when nothing follows.
  for (std::string_view key : {"\x1b", "\x03"}) {
    Pty pty;
    auto r = drive(pty, "Pick a fruit", [](PromptIo io) { return select(kFruit, io); }, {key});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().interrupted());
    // The prompt has already returned, but another thread collects its output, so the text may
    // arrive a moment later and has to be waited for.
    EXPECT_TRUE(pty.wait_for("Operation cancelled.")) << pty.screen();
  }
  Pty pty;
  // Ctrl+D counts as the end of the input. It is a failure rather than a cancellation, and callers
  // tell the two apart through `interrupted()`.
  auto r = drive(pty, "Pick a fruit", [](PromptIo io) { return select(kFruit, io); }, {"\x04"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().interrupted());
  EXPECT_EQ(r.error().message, "could not read input: the input was closed");
}

TEST_F(Prompts, SelectDrawsTheThemeAndTheNavigationHintOnlyInsideWithSelectHint) {
  Pty pty;
  auto r = drive(pty, "Pick a fruit", [](PromptIo io) { return with_select_hint([&] { return select(kFruit, io); }); }, {"\x1b[B", "\r"});
  ASSERT_TRUE(r);
  // `settled()` gives the whole output rather than the last picture, so the active frame (◆) and
  // the submitted one (◇) can both be found in it.
  const std::string s = pty.settled();
  EXPECT_NE(s.find("◆  Pick a fruit"), std::string::npos) << s;
  EXPECT_NE(s.find("└  ↑↓ Navigate · Enter Select"), std::string::npos) << s;
  EXPECT_NE(s.find("● pear (green)"), std::string::npos) << s;  // the hint of the entry under the cursor
  EXPECT_NE(s.find("◇  Pick a fruit"), std::string::npos) << s;  // submitted
  EXPECT_FALSE(select_hint_shown());

  // Run after the wrapped prompt on purpose: the hint must not carry over into a later `select`.
  Pty plain;
  ASSERT_TRUE(drive(plain, "Pick a fruit", [](PromptIo io) { return select(kFruit, io); }, {"\r"}));
  EXPECT_EQ(plain.settled().find("Navigate"), std::string::npos);
}

TEST_F(Prompts, SelectTheTerminalSettingsComeBackAfterThePrompt) {
  Pty pty;
  termios before{};
  // The prompt gets this same descriptor, so these are the settings it changes. Reading them again
  // after `drive` is free of races, since the prompt has finished by then.
  ASSERT_EQ(tcgetattr(pty.io().in, &before), 0);
  ASSERT_TRUE(drive(pty, "Pick a fruit", [](PromptIo io) { return select(kFruit, io); }, {"\r"}));
  termios after{};
  ASSERT_EQ(tcgetattr(pty.io().in, &after), 0);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
}

TEST_F(Prompts, SelectAnInputThatIsNotATerminalFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Called directly, without `drive`: nobody types into the pipe, so the call has to fail by
  // itself instead of waiting for a key.
  auto r = select(kFruit, PromptIo{.in = fds[0], .out = fds[1]});
  close(fds[0]);
  close(fds[1]);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().interrupted());
}

TEST_F(Prompts, SelectYesNoFirstEntryIsYesAndCancelIsNothing) {
  struct Case {
    bool default_first;
    std::initializer_list<std::string_view> keys;
    std::optional<bool> answer;
  };
  // `default_first` decides where the cursor starts: with false, Enter alone answers No. Starting
  // on Yes, one down and Enter also gives No.
  const Case cases[] = {
      {true, {"\r"}, true},
      {false, {"\r"}, false},
      {true, {"\x1b[B", "\r"}, false},
      {true, {"\x1b"}, std::nullopt},
  };
  for (const auto& c : cases) {
    Pty pty;
    auto r = drive(pty, "Go on?", [&](PromptIo io) { return select_yes_no("Go on?", "Yes", "No", c.default_first, io); }, c.keys);
    // Escape still counts as success here. The cancellation is the empty optional inside the
    // result, compared below.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.answer);
  }
}

TEST_F(Prompts, TextInputEditsValidatesAndCancels) {
  const TextPrompt prompt{.prompt = "Name",
                          .validate = [](std::string_view t) -> std::optional<std::string> {
                            // A returned text refuses the input and is shown beneath it; `nullopt`
                            // accepts it.
                            if (t.empty()) return "a name is required";
                            return std::nullopt;
                          }};
  {
    Pty pty;
    // Enter on the empty text is refused and the prompt goes on. Then the text grows to "ab" and
    // "abcé"; the first backspace must remove both bytes of "é", leaving "abc", the second leaves
    // "ab", and "d" makes "abd".
    auto r = drive(pty, "Name", [&](PromptIo io) { return text_input(prompt, io); }, {"\r", "ab", "cé", "\x7f", "\x7f", "d", "\r"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "abd");
    EXPECT_NE(pty.settled().find("└  a name is required"), std::string::npos);  // the empty input was refused
  }
  {
    Pty pty;
    auto r = drive(pty, "Name", [&](PromptIo io) { return text_input(prompt, io); }, {"x", "\x03"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().interrupted());
  }
}

TEST(PromptCancelledToNone, OnlyInterruptionBecomesNothing) {
  EXPECT_EQ(*prompt_cancelled_to_none(PromptResult<int>(3)), 3);
  // The result has two layers: the outer one carries real failures, the inner optional is empty
  // after a cancellation. An interruption therefore comes back as a success without a value, and
  // its message is dropped.
  const auto interrupted = prompt_cancelled_to_none(
      PromptResult<int>(std::unexpected(PromptError{.kind = PromptError::Kind::Interrupted, .message = "x"})));
  ASSERT_TRUE(interrupted);
  EXPECT_FALSE(interrupted->has_value());
  const auto failed = prompt_cancelled_to_none(
      PromptResult<int>(std::unexpected(PromptError{.kind = PromptError::Kind::Io, .message = "broken"})));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "broken");
}

TEST_F(Prompts, SpinnerDrawsOnATerminalOnlyWhenNotHidden) {
  {
    // Keeps the outcome independent of the TERM the tests were started with. It stays set for the
    // rest of the process.
    setenv("TERM", "xterm", 1);
    Pty pty;
    // Declared after `pty`, so it is destroyed first, while the descriptor it draws on is still
    // open.
    Spinner s(false, "scanning devices...", pty.io().out);
    ASSERT_TRUE(s.drawing());
    EXPECT_TRUE(pty.wait_for("scanning devices...", 2)) << pty.screen();  // it ticks
    s.finish_and_clear();
    const std::string shown = pty.settled();
    EXPECT_NE(shown.find("⠁ scanning devices..."), std::string::npos) << shown;
    // The erase must be the very last output: a tick drawn after `finish_and_clear()` would leave
    // a stale line on the terminal.
    EXPECT_TRUE(shown.ends_with("\r\x1b[2K"));  // cleared when finished
  }
  // Repeated because a single round could pass by lucky timing between the first frame and the
  // finish.
  for (int i = 0; i < 20; ++i) {  // a step that ends at once still showed what it was doing
    Pty pty;
    Spinner s(false, "connecting (sn=ZG1J0002)...", pty.io().out);
    s.finish_and_clear();
    const std::string shown = pty.settled();
    EXPECT_NE(shown.find("⠁ connecting (sn=ZG1J0002)..."), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("\r\x1b[2K"));
  }
  {
    Pty pty;
    Spinner s(true, "hidden", pty.io().out);
    EXPECT_FALSE(s.drawing());
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    // The inner scope ends the spinner before its descriptor is closed below.
    Spinner s(false, "into a pipe", fds[1]);
    EXPECT_FALSE(s.drawing());
  }
  close(fds[0]);
  close(fds[1]);
}

// A log line that comes while a spinner shows is written above it, and the spinner drawn again beneath: the
// line is never appended to the spinner's. Its level is coloured only where colour is wanted.
TEST(ConsoleLogLines, GoAboveTheSpinnerAndHonourNoColor) {
  for (const bool no_color : {true, false}) {
    SCOPED_TRACE(no_color ? "NO_COLOR" : "colour");
    // The empty NO_COLOR of the second round must count as not set: colour is expected there.
    const auto run = test::run_on_pty(100, 20, {{"TERM", "xterm"}, {"NO_COLOR", no_color ? "1" : ""}}, [] {
      console::use_console_log_sink();
      Spinner s(false, "connecting (sn=ZG1J0002)...", STDERR_FILENO);
      rt::log::warn("zarn_sdk::manager", "a word from the SDK");
      s.finish_and_clear();
    });
    ASSERT_TRUE(test::exited_cleanly(run)) << run.status;
    const std::string& shown = run.screen;
    const auto line_end = shown.find("zarn_sdk::manager: a word from the SDK\r\n");
    ASSERT_NE(line_end, std::string::npos) << shown;
    // The last erase before the message marks where its line begins. Text between the two is
    // whatever was written ahead of the message on that line.
    const auto line_start = shown.rfind("\r\x1b[2K", line_end);
    ASSERT_NE(line_start, std::string::npos) << shown;
    // The 5 skips the erase sequence itself: carriage return, ESC, "[", "2" and "K".
    const std::string line = shown.substr(line_start + 5, line_end - line_start - 5);
    EXPECT_EQ(line.find("connecting"), std::string::npos) << "written into the spinner's line: " << line;
    // Checks both directions at once: an escape sequence must be absent with NO_COLOR and present
    // without it.
    EXPECT_EQ(line.find('\x1b') == std::string::npos, no_color) << line;
    // Searching from the message onwards leaves out the frames drawn before it.
    EXPECT_NE(shown.find("connecting (sn=ZG1J0002)...", line_end), std::string::npos) << "redrawn beneath\n" << shown;
  }
}

TEST_F(Prompts, ThemeLinesSymbolsAndBars) {
  // A finished step ends with a newline, whereas a remark does not; later lines of a remark get
  // the bar in front.
  EXPECT_EQ(finished_step("Device", "ZH2A  zarn_hand_2"), "◇  Device\n│  ZH2A  zarn_hand_2\n");
  EXPECT_EQ(remark_line("one\ntwo"), "◆  one\n│  two");
  EXPECT_EQ(spinner_frame_line(5, "working"), "◐  working");
}

}  // namespace
}  // namespace prompt_test
}  // namespace zarn::cli::console
