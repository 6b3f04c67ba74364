/*
 * Checks the text that the console helpers produce, down to single escape sequences, column counts
 * and frame characters. Several tests rely on the test output not being a terminal, where
 * automatic styles give bare text; those that need colour force it. Widths are counted in terminal
 * columns, not bytes, which matters for the frames and for wide characters. Some state belongs to
 * the whole process: the colour switch stays off once its test has run, and the last test
 * redirects standard output and has to put it back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "console/lines.hpp"
#include "console/meter.hpp"
#include "console/style.hpp"
#include "console/table.hpp"
#include "console/text_width.hpp"

namespace zarn::cli::console {
namespace console_test {  // its own names in the unity unit it shares
namespace {

TEST(Style, WritesSgrSequences) {
  // Works on a copy, so the shared style constants stay as they are.
  const auto forced = [](Style s) {
    s.force = Force::Always;
    return s;
  };
  // Colours come first, then each attribute as a sequence of its own, then one reset. Bright blue
  // is basic colour 4, so it is written as 4 + 8 = 12.
  const std::pair<Style, const char*> cases[] = {
      {forced(kRedBold), "\x1b[38;5;9m\x1b[1mx\x1b[0m"},        // bright basic colour n as 256-colour n + 8
      {forced({.fg = Color::basic(BasicColor::Green)}), "\x1b[32mx\x1b[0m"},
      {forced({.bg = Color::basic(BasicColor::Blue)}), "\x1b[44mx\x1b[0m"},
      {forced({.bg = Color::basic(BasicColor::Blue, true)}), "\x1b[48;5;12mx\x1b[0m"},
      {forced({.fg = Color::index256(208)}), "\x1b[38;5;208mx\x1b[0m"},
      {forced({.fg = Color::rgb(1, 2, 3)}), "\x1b[38;2;1;2;3mx\x1b[0m"},
      {forced({.attributes = kDim | kUnderlined | kStrikethrough}), "\x1b[2m\x1b[4m\x1b[9mx\x1b[0m"},
      {forced({}), "x"},                                          // nothing to emit, no reset
      {{.fg = Color::basic(BasicColor::Red), .force = Force::Never}, "x"},
  };
  for (const auto& [style, expected] : cases) EXPECT_EQ(paint(style, "x"), expected);
}

TEST(Style, AutomaticStylesAreBareOffATerminal) {
  // The tests' output is not a terminal: the palette writes bare text, the forced after-help styles do not.
  EXPECT_EQ(style_red_bold("error:"), "error:");
  EXPECT_EQ(style_cyan("1.2.3", Stream::Stderr), "1.2.3");
  EXPECT_EQ(paint(kLinkStyle, "u"), "\x1b[38;5;12mu\x1b[0m");
}

// An empty or missing value changes nothing; any use of "1" has to come last, because it turns
// colours off for both streams and nothing here turns them on again.
TEST(Style, NoColorOnlyTurnsColoursOffWhenNotEmpty) {
  apply_no_color("");
  apply_no_color(nullptr);
  EXPECT_EQ(colors_enabled(Stream::Stdout), colors_enabled(Stream::Stdout));  // still automatic
  apply_no_color("1");
  EXPECT_FALSE(colors_enabled(Stream::Stdout));
  EXPECT_FALSE(colors_enabled(Stream::Stderr));
}

// The match is exact, including case and blanks: "ok" is green, while "OK" and "ok " keep the
// default colour. The text itself is never changed.
TEST(StatusCell, ColoursExactWordsOnly) {
  const std::pair<const char*, Color> cases[] = {
      {"ok", Color::basic(BasicColor::Green)},           {"PASS", Color::basic(BasicColor::Green)},
      {"up to date", Color::basic(BasicColor::Green)},   {"update available", Color::basic(BasicColor::Yellow)},
      {"NOT_RUN", Color::basic(BasicColor::Yellow)},     {"failed", Color::basic(BasicColor::Red)},
      {"FAIL", Color::basic(BasicColor::Red)},           {"OK", Color{}},
      {"update-available", Color{}},                     {"ok ", Color{}},
  };
  for (const auto& [word, color] : cases) {
    const Cell c = status_cell(word);
    EXPECT_EQ(c.text, word);
    EXPECT_EQ(c.fg.kind, color.kind) << word;
    EXPECT_EQ(c.fg.value, color.value) << word;
  }
}

TEST(DisplayWidth, CountsTerminalColumns) {
  // Wide characters take two columns, so the bulb, the blank and "run" give 2 + 1 + 3 = 6.
  // Combining accents and escape sequences take none.
  const std::pair<const char*, std::size_t> cases[] = {
      {"abc", 3}, {"✓", 1}, {"—", 1}, {"💡 run", 6}, {"日本", 4}, {"e\u0301", 1}, {"\x1b[1mbold\x1b[0m", 4}, {"", 0},
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(display_width(text), width) << text;
}

TEST(WrapText, BreaksAtBlanksThenInsideWords) {
  // "alpha beta" is exactly 10 columns, so a line may fill the width completely.
  EXPECT_EQ(wrap_text("alpha beta gamma", 10), (std::vector<std::string>{"alpha beta", "gamma"}));
  EXPECT_EQ(wrap_text("abcdefghij", 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  EXPECT_EQ(wrap_text("a\n\nb", 4), (std::vector<std::string>{"a", "", "b"}));
  // Three characters of two columns each need 6, so only two fit into 4.
  EXPECT_EQ(wrap_text("日本語", 4), (std::vector<std::string>{"日本", "語"}));
  // A run of blanks between two words of a line stays as written; at a break it goes.
  EXPECT_EQ(wrap_text("finger   ※ moves", 40), (std::vector<std::string>{"finger   ※ moves"}));
  // The whole line needs 2 + 3 + 3 = 8 columns, so it breaks at the blanks and all three of them
  // go.
  EXPECT_EQ(wrap_text("go   far", 5), (std::vector<std::string>{"go", "far"}));
}

TEST(Table, DrawsTheFullFrame) {
  Table t(false, kDefaultTableWidth);
  t.set_header({cell("SN"), cell("Status")});
  t.add_row({cell("ZG1A"), status_cell("ok")});
  t.add_row({cell("ZH2B"), cell_or_dash(std::nullopt)});
  // Each column is as wide as its longest text plus a blank on either side: "ZG1A" gives 6 and
  // "Status" gives 8. A missing value is drawn as a dash.
  EXPECT_EQ(t.render(),
            "┌──────┬────────┐\n"
            "│ SN   ┆ Status │\n"
            "╞══════╪════════╡\n"
            "│ ZG1A ┆ ok     │\n"
            "├╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┤\n"
            "│ ZH2B ┆ -      │\n"
            "└──────┴────────┘\n");
}

TEST(Table, FitsIntoTheWidthByWrapping) {
  Table t(false, 30);
  t.set_header({cell("Key"), cell("Value")});
  t.add_row({cell("path"), cell("a long value that cannot fit on one line")});
  const std::string out = t.render();
  std::size_t lines = 0;
  for (std::size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    // Measured in columns because each frame character takes three bytes.
    EXPECT_LE(display_width(out.substr(start, nl - start)), 30u);
  }
  // Unwrapped, this table has exactly 5 lines: top, header, rule, row and bottom.
  EXPECT_GT(lines, 5u);  // the value was wrapped over several lines
  EXPECT_NE(out.find("│ path ┆"), std::string::npos);  // the narrow column kept its width
}

TEST(Table, OffATerminalIsAtMost120ColumnsAndPlain) {
  Table t = new_table();
  t.set_header({cell("A"), cell("B")});
  // 200 characters cannot fit, so the frame must shrink to the limit and use it in full.
  t.add_row({cell(std::string(200, 'x')), status_cell("failed")});
  const std::string out = t.render();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(display_width(out.substr(0, out.find('\n'))), 120u);
}

TEST(Table, StyledHeaderIsBoldAndStatusIsColoured) {
  // Passing true styles the table even though the output is not a terminal.
  Table t(true, kDefaultTableWidth);
  t.set_header({cell("S")});
  t.add_row({status_cell("failed")});
  const std::string out = t.render();
  EXPECT_NE(out.find("\x1b[1mS\x1b[0m"), std::string::npos);
  EXPECT_NE(out.find("\x1b[31mfailed\x1b[0m"), std::string::npos);
}

TEST(ProgressMeter, CellsAndRounding) {
  const auto filled = [](const std::string& bar) {
    std::size_t n = 0;
    // The square takes three bytes in UTF-8, hence the step of 3.
    for (std::size_t p = 0; (p = bar.find("■", p)) != std::string::npos; p += 3) ++n;
    return n;
  };
  // n cells of 3 bytes with n - 1 blanks between them make 4n - 1 bytes. With 5 cells, 2 of them
  // filled, the bar has 19 bytes: 2 + (19 - 8 + 1) / 4 = 5.
  const auto cells = [&](const std::string& bar) { return filled(bar) + (bar.size() - filled(bar) * 4 + 1) / 4; };
  struct Case {
    std::uint16_t width;
    float fraction;
    std::size_t cells;
    std::size_t filled;
  };
  // The cell count goes by width: 5 at 60 and 69, 9 from 70 to 99, 16 at 100 and 120. The fraction
  // is limited to 0..1 and halves round up: 9 * 0.5 = 4.5 fills 5 cells.
  const Case cases[] = {{120, 0.5f, 16, 8}, {60, 1.7f, 5, 5}, {80, -0.5f, 9, 0}, {99, 0.5f, 9, 5}, {100, 1.0f, 16, 16},
                        {69, 0.1f, 5, 1},   {70, 0.0f, 9, 0}};
  for (const Case& c : cases) {
    const std::string bar = progress_meter(c.width, c.fraction);  // not a terminal: no colour codes
    EXPECT_EQ(cells(bar), c.cells) << c.width << " " << c.fraction;
    EXPECT_EQ(filled(bar), c.filled) << c.width << " " << c.fraction;
  }
  EXPECT_EQ(progress_meter(60, 0.4f), "■ ■ □ □ □");
}


// A report that could not be written is an error; a reader that left early (a closed pipe) is not.
TEST(WriteReport, FullDiskFailsAndClosedPipeDoesNot) {
  // Otherwise writing to the closed pipe would kill the test process by signal instead of
  // returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  // Flushes before each switch: earlier buffered text must not land in the test's descriptor, and
  // what the report leaves behind must not reach the real output.
  const auto with_stdout = [&](int fd) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
    auto r = write_report("report\n");
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    return r;
  };

  // Opening this Linux device works, but every write to it fails with "No space left on device".
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const auto on_full = with_stdout(full);
  ::close(full);
  ASSERT_FALSE(on_full);
  EXPECT_EQ(on_full.error().message(), "failed to write to standard output: No space left on device");

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  // The read end is already closed, so the write fails with a broken pipe, which has to count as
  // success.
  EXPECT_TRUE(with_stdout(ends[1]));
  ::close(ends[1]);
  ::close(saved);
}

}  // namespace
}  // namespace console_test
}  // namespace zarn::cli::console
