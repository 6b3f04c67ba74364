// The pose pictures: the committed table against what the generator draws from gauge's hand (ZARN_UPDATE_GOLDEN=1
// rewrites the table), their bounds and characters, the left hand as the right one mirrored, when a picture is
// shown, and how many terminal lines a hint takes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "console/pose_illustration.hpp"
#include "console/text_width.hpp"
#include "console/wrapped_line_count.hpp"
#include "test/hand_model/pose_picture_generator.hpp"

namespace zarn::cli::console {
namespace {

// Reads in binary mode so that line ends are compared as stored. A file that cannot be opened
// gives an empty string, which then fails the comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PosePictures, CommittedTableIsWhatTheGeneratorDraws) {
  const auto generated = test::generate_pose_pictures();
  const std::string source = test::pose_pictures_source(generated);
  const std::string path = std::string(ZARN_CLI_SOURCE_DIR) + "/console/pose_pictures.inc";
  if (const char* update = std::getenv("ZARN_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read back below.
    std::ofstream(path, std::ios::binary) << source;
  }
  EXPECT_EQ(read_file(path), source) << "rerun with ZARN_UPDATE_GOLDEN=1 after a change of the hand or the drawing";
  // And the program carries that table.
  ASSERT_EQ(pose_pictures().size(), generated.size());
  // These checks read the table built into the program, not the file. After a rewrite that changed
  // the pictures they keep failing until the program is rebuilt.
  for (std::size_t i = 0; i < generated.size(); ++i) {
    EXPECT_EQ(pose_pictures()[i].pose, generated[i].pose);
    EXPECT_EQ(pose_pictures()[i].side, generated[i].side);
    EXPECT_EQ(pose_pictures()[i].text, generated[i].text) << generated[i].pose;
  }
}

// Splits at line feeds and keeps empty rows: "a\nb" gives two rows, a trailing line feed adds an
// empty last row, and an empty text is one empty row.
std::vector<std::string> rows_of(std::string_view text) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    rows.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return rows;
    start = nl + 1;
  }
}

// A row as cells: the SGR in effect and the glyph's dot bits (-1 a blank).
struct Cell {
  std::string sgr;
  // A default Cell is a blank without colour, the same value cells_of gives for a space, so
  // padding and drawn spaces compare equal.
  int bits = -1;
  bool operator==(const Cell&) const = default;
};

// Fails the test on anything but braille, blanks and SGR sequences.
std::vector<Cell> cells_of(const std::string& row) {
  std::vector<Cell> cells;
  // Starts empty for each row, so a row has to set its own colour; one left on by the row above
  // does not count.
  std::string sgr;
  for (std::size_t i = 0; i < row.size();) {
    if (row[i] == ' ') {
      // The colour in effect is dropped for a space, as it makes no visible difference and would
      // upset the mirror comparison.
      cells.push_back({"", -1});
      ++i;
    } else if (row.compare(i, 2, "\x1b[") == 0) {
      const std::size_t end = row.find('m', i);
      EXPECT_NE(end, std::string::npos);
      if (end == std::string::npos) return cells;
      for (std::size_t k = i + 2; k < end; ++k) EXPECT_TRUE(std::isdigit(row[k]) || row[k] == ';') << row;
      sgr = row.substr(i, end + 1 - i);
      // A reset is stored as no colour, so a glyph after it equals one that was never coloured.
      if (sgr == "\x1b[0m") sgr.clear();
      i = end + 1;
    } else {
      // U+2800..U+28FF: E2 A0..A3 xx
      const auto b = [&](std::size_t k) { return static_cast<unsigned char>(row[k]); };
      EXPECT_TRUE(i + 2 < row.size() && b(i) == 0xE2 && (b(i + 1) & 0xFC) == 0xA0) << "not braille in " << row;
      // EXPECT does not stop the function, so a row that ends inside a glyph has to be left here,
      // before its missing bytes are read.
      if (i + 2 >= row.size()) return cells;
      // Joins the low two bits of the second byte with the low six of the third. For E2 A0 89 that
      // is 0x00 | 0x09, dots 1 and 4, the top pair.
      cells.push_back({sgr, ((b(i + 1) & 0x03) << 6) | (b(i + 2) & 0x3F)});
      i += 3;
    }
  }
  return cells;
}

// Dot 1 (0x01) becomes dot 4 (0x08), and dot 7 (0x40) becomes dot 8 (0x80). Applying it twice
// gives back the original bits.
int mirror_bits(int bits) {
  // Columns swap: dots 1-3 with 4-6, dot 7 with 8.
  return ((bits & 0x07) << 3) | ((bits & 0x38) >> 3) | ((bits & 0x40) << 1) | ((bits & 0x80) >> 1);
}

TEST(PosePictures, BoundsCharactersAndMirror) {
  // Filled as the right-hand pictures are met. The table must list a pose's right picture before
  // its left one, or the lookup with at() below throws.
  std::map<std::string, std::vector<std::vector<Cell>>> right;
  std::size_t count = 0;
  for (const PosePicture& p : pose_pictures()) {
    SCOPED_TRACE(std::string(p.pose));
    ++count;
    const auto rows = rows_of(p.text);
    EXPECT_LE(rows.size(), kPictureRows);
    std::vector<std::vector<Cell>> cells;
    for (const std::string& row : rows) {
      EXPECT_LE(display_width(row), kPictureColumns);
      cells.push_back(cells_of(row));
    }
    if (p.side == PictureSide::Right) {
      right[std::string(p.pose)] = std::move(cells);
      continue;
    }
    // The left picture is the right one read from right to left, each glyph's dots mirrored.
    const auto& r = right.at(std::string(p.pose));
    // The mirror axis comes from the longest row of either picture. Shorter rows count as padded
    // with blanks, as trailing spaces need not be stored.
    std::size_t width = 0;
    for (const auto& row : r) width = std::max(width, row.size());
    for (const auto& row : cells) width = std::max(width, row.size());
    // Must hold before the loop, which uses the right picture's row numbers to index the left one.
    ASSERT_EQ(cells.size(), r.size());
    for (std::size_t y = 0; y < r.size(); ++y) {
      // With a width of 5, the right picture's cell 0 is expected at 4 and its cell 3 at 1. Cells
      // that no glyph reaches stay blank.
      std::vector<Cell> expected(width), actual(width);
      for (std::size_t x = 0; x < r[y].size(); ++x)
        expected[width - 1 - x] = r[y][x].bits < 0 ? Cell{} : Cell{r[y][x].sgr, mirror_bits(r[y][x].bits)};
      std::copy(cells[y].begin(), cells[y].end(), actual.begin());
      EXPECT_EQ(actual, expected) << "row " << y;
    }
  }
  // Six poses with two sides each; the names are checked below.
  EXPECT_EQ(count, 12u);
  for (const char* pose :
       {"flat_open", "pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky", "four_finger_bend_90"})
    EXPECT_TRUE(right.contains(pose)) << pose;
}

TEST(PosePictures, ShownOnlyWhereTheyFit) {
  using Kind = PoseIllustration::Kind;
  const auto shown = [](std::string_view pose, std::optional<PictureSide> side, std::optional<TerminalSize> size,
                        std::string_view term = "xterm-256color",
                        bool colors = true) { return pose_illustration_for(pose, side, 4, size, term, colors); };
  // Exactly the smallest size that fits, so the cases below with one column or one row less must
  // fail.
  const TerminalSize fits{.columns = 81, .rows = 38};
  EXPECT_EQ(shown("pinch_index", PictureSide::Right, fits).kind, Kind::Picture);
  EXPECT_EQ(shown("four_finger_bend_90", PictureSide::Left, TerminalSize{200, 60}).kind, Kind::Picture);
  // One column short, one row short, and a size that is not known. Each reports the size needed,
  // so that the caller can tell the user.
  for (const auto& small : {std::optional<TerminalSize>(TerminalSize{80, 40}),
                            std::optional<TerminalSize>(TerminalSize{81, 37}), std::optional<TerminalSize>()}) {
    const auto r = shown("flat_open", PictureSide::Right, small);
    EXPECT_EQ(r.kind, Kind::TooSmall);
    EXPECT_EQ(r.columns, 81);
    EXPECT_EQ(r.rows, 38);
  }
  // The size is ample here, so TooSmall comes from the terminal type alone.
  EXPECT_EQ(shown("flat_open", PictureSide::Right, TerminalSize{200, 60}, "dumb").kind, Kind::TooSmall);
  // Without a side, or for a pose that has no picture, a larger terminal would not help, so the
  // answer is None and not TooSmall.
  EXPECT_EQ(shown("flat_open", std::nullopt, fits).kind, Kind::None);
  EXPECT_EQ(shown("thumb_to_index_dip", PictureSide::Right, fits).kind, Kind::None);
  // The rows needed grow with the third argument: 4 gave 38 above and 10 gives 44, which is 34
  // plus the argument in both cases.
  EXPECT_EQ(pose_illustration_for("flat_open", PictureSide::Right, 10, fits, "xterm", true).rows, 44);

  // Without colours: the same braille, no escape sequence.
  const auto colored = shown("pinch_ring", PictureSide::Left, fits);
  const auto bare = shown("pinch_ring", PictureSide::Left, fits, "xterm", false);
  EXPECT_NE(colored.text.find('\x1b'), std::string::npos);
  EXPECT_EQ(bare.text.find('\x1b'), std::string::npos);
  EXPECT_EQ(bare.text, strip_ansi(colored.text));
}

// Words move whole to the next line: "and fingers" would take 11 columns, so at width 10 it
// splits. Five wide characters at width 4 fit two to a line, giving 2 + 2 + 1. A width of 0 counts
// as one line.
TEST(WrappedLineCount, CountsTerminalLines) {
  const struct {
    std::string_view text;
    std::size_t width;
    std::size_t lines;
  } cases[] = {
      {"", 10, 1},
      {"short", 10, 1},
      {"exactly 10", 10, 1},
      {"hold wrist and fingers still", 10, 4},  // "hold wrist", "and", "fingers", "still"
      {"anything at all", 0, 1},
      {"手手手手手", 4, 3},           // wide characters take two columns each
      {"\x1b[33mabcd\x1b[0m", 4, 1},  // escape sequences take none
      {"one\ntwo", 80, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapped_line_count(c.text, c.width), c.lines) << c.text << " @" << c.width;
}

}  // namespace
}  // namespace zarn::cli::console
