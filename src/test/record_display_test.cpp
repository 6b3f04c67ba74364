// The live recording display in each output mode, captured from pipes (against a golden file) and, for the line
// that rewrites itself, from a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/record/display.hpp"
#include "console/style.hpp"

namespace zarn::cli::record {
namespace record_display_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using K = ChannelNotice::Kind;

// Reads until end of file or an error, so it blocks as long as a writing end is open: callers
// close theirs first.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Standard output and standard error as two pipes, standard input as /dev/null.
struct Pipes {
  Pipes() {
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    in = ::open("/dev/null", O_RDONLY);
  }
  // Ends closed earlier hold -1, for which `close` merely fails. Without that, a number already
  // reused for another file could be closed here.
  ~Pipes() {
    for (int fd : {out[0], out[1], err[0], err[1], in}) ::close(fd);
  }
  DisplayStreams streams() const { return {.in = in, .out = out[1], .err = err[1]}; }
  // What each side received; the writing ends are closed.
  std::pair<std::string, std::string> take() {
    ::close(std::exchange(out[1], -1));
    ::close(std::exchange(err[1], -1));
    // Nothing is read until the run is over, so what a test writes must fit in the pipe buffers or
    // the writer would block. `streams()` is of no use after this call, as its writing ends are
    // gone.
    return {drain(out[0]), drain(err[0])};
  }
  int out[2]{-1, -1}, err[2]{-1, -1}, in = -1;
};

class RecordingDisplay : public ::testing::Test {
 protected:
  void SetUp() override { console::set_colors_for_tests(console::Stream::Stderr, false); }
  // Switches colour on for whatever test runs next in this process, whatever the setting was
  // before.
  void TearDown() override { console::set_colors_for_tests(console::Stream::Stderr, true); }
};

// One recording's events, as the record command would call them.
void one_run(OutputMode mode, const DisplayStreams& io) {
  ASSERT_TRUE(announce_recording_started(mode, io));
  // The sizes sit around the unit steps: 1023 is the last value below 1 KiB, 1024 is exactly 1
  // KiB, and the third is about 3.098 MiB. The dropped counts 0, 7 and 1 cover none, several and a
  // single frame.
  ASSERT_TRUE(render_recording_progress(mode, 30s, 1023, 0, io));
  ASSERT_TRUE(render_recording_progress(mode, 60s + 250ms, 1024, 7, io));
  ASSERT_TRUE(render_recording_progress(mode, 3h + 4min + 5s, 3 * 1024 * 1024 + 1024 * 100, 1, io));
  ASSERT_TRUE(report_channel_notices(mode, "run-1",
                                     {{K::Dropped, "/ZG1J0001/emf_poses"},
                                      {K::Recovered, "/ZG1J0001/emf_poses"},
                                      {K::Interrupted, "/tf"}},
                                     io));
  announce_storage_error(mode, "No space left on device", io);
  // Once with a name for the optional argument and once without, so the golden file holds both
  // wordings.
  ASSERT_TRUE(announce_teleoperation_ended(mode, "run-1", std::string("ZH2K0002"), io));
  ASSERT_TRUE(announce_teleoperation_ended(mode, "run-1", std::nullopt, io));
}

TEST_F(RecordingDisplay, EachModeFromPipes) {
  std::string text;
  for (const auto& [mode, name] : {std::pair{OutputMode::Human, "human"}, std::pair{OutputMode::Json, "json"},
                                   std::pair{OutputMode::Jsonl, "jsonl"}}) {
    // New pipes for each mode, since `take()` uses them up and the outputs must not mix.
    Pipes p;
    one_run(mode, p.streams());
    const auto [out, err] = p.take();
    text += std::string("=== ") + name + " | stdout\n" + out + "=== " + name + " | stderr\n" + err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << name << ": no escape sequences off a terminal";
  }
  const std::string path = std::string(ZARN_CLI_GOLDEN_DIR) + "/record_display.txt";
  // With the variable set and not empty, the golden file is rewritten first. The temporary stream
  // closes at the end of its statement, so the comparison below reads the new text and passes.
  if (const char* update = std::getenv("ZARN_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
    std::ofstream(path) << text;
  }
  // A missing file reads as empty text, so the comparison fails instead of being skipped.
  std::ifstream in(path);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str());
}

TEST_F(RecordingDisplay, ClockSizeAndAWriteFailure) {
  // Hours are not wrapped into days: 100 hours stay "100:00:00".
  const std::pair<std::uint64_t, const char*> clocks[] = {
      {0, "00:00:00"}, {59, "00:00:59"}, {3 * 3600 + 4 * 60 + 5, "03:04:05"}, {100 * 3600, "100:00:00"}};
  for (const auto& [s, text] : clocks) EXPECT_EQ(elapsed_clock_text(s), text);

  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("zarn-display-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "capture.mcap") << std::string(1500, 'x');
  EXPECT_EQ(recording_file_size(dir / "capture.mcap"), 1500u);
  // A file that does not exist counts as 0 bytes rather than as an error.
  EXPECT_EQ(recording_file_size(dir / "missing.mcap"), 0u);
  std::filesystem::remove_all(dir);

  // A JSON Lines event that cannot be written is the record command's error.
  Pipes p;
  ::close(std::exchange(p.out[0], -1));
  ::signal(SIGPIPE, SIG_IGN);
  // With the reading end closed, a write to standard output fails with EPIPE. SIGPIPE has to be
  // ignored for that, as its default action would end the test process.
  EXPECT_FALSE(announce_recording_started(OutputMode::Jsonl, p.streams()));
  EXPECT_FALSE(report_channel_notices(OutputMode::Jsonl, "r", {{K::Dropped, "/a"}}, p.streams()));
  // The same broken standard output does not matter to a notice in human mode.
  EXPECT_TRUE(report_channel_notices(OutputMode::Human, "r", {{K::Dropped, "/a"}}, p.streams()));
}

TEST_F(RecordingDisplay, TheLiveLineRewritesItselfOnATerminal) {
  int master = -1, slave = -1;
  winsize ws{.ws_row = 40, .ws_col = 100, .ws_xpixel = 0, .ws_ypixel = 0};
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  const DisplayStreams io{.in = slave, .out = slave, .err = slave};
  // Adds nothing to the screen in this mode: the expected text starts with the first progress
  // line.
  ASSERT_TRUE(announce_recording_started(OutputMode::Human, io));
  // 5.9 s must show as 00:00:05: the clock cuts fractions off and does not round. A dropped count
  // of 0 leaves that part of the line out.
  ASSERT_TRUE(render_recording_progress(OutputMode::Human, 5s + 900ms, 2048, 0, io));
  // The notice erases the live line, takes its row and ends with a newline, so the next progress
  // line starts on a row of its own and the warning stays visible.
  ASSERT_TRUE(report_channel_notices(OutputMode::Human, "r", {{K::Dropped, "/tf"}}, io));
  ASSERT_TRUE(render_recording_progress(OutputMode::Human, 6s, 2048, 2, io));
  ASSERT_TRUE(announce_teleoperation_ended(OutputMode::Human, "r", std::nullopt, io));
  ::close(slave);
  // Once the slave side is closed, Linux hands over the buffered output and then fails the read,
  // which ends `drain`. With the slave still open this would wait forever.
  std::string screen = drain(master);
  ::close(master);
  // The terminal turns each "\n" into "\r\n".
  EXPECT_EQ(screen,
            "\r\x1b[2K◆  Recording 00:00:05 · 2.0 KiB · Ctrl+C to stop"
            "\r\x1b[2Kwarning: /tf stopped producing data\r\n"
            "\r\x1b[2K◆  Recording 00:00:06 · 2.0 KiB · Ctrl+C to stop · 2 frames dropped"
            "\r\x1b[2K└  Teleoperation ended\r\n");
}

}  // namespace
}  // namespace record_display_test
}  // namespace zarn::cli::record
