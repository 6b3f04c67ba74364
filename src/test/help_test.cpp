// Help texts against golden files. Regenerate them with ZARN_UPDATE_GOLDEN=1 after a deliberate change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "grammar/grammar.hpp"
#include "grammar/help.hpp"
#include "grammar/parse.hpp"
#include "test_support.hpp"

namespace zarn::cli {
namespace help_test {  // its own names in the unity unit it shares
namespace {

// Reads a golden file as raw bytes. A missing file gives an empty string, which then fails the
// comparison with the rendered help.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The help as `zarn <words> -h` (or --help) prints it, without colour.
std::string help_of(const std::string& words, const char* flag) {
  // Help arrives on the error side of parse, so a request for it never yields a command; the
  // error's kind tells it apart from a real parse failure.
  const auto result = parse(test::argv_of(words + " " + flag), test::kBuild);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ParseErrorKind::DisplayHelp);
  return result.error().render(false);
}

// One help page: the command words after the program name, empty for the root, the flag that asks
// for it and the golden file's name. upgrade appears twice, as -h and --help have separate files.
struct Golden {
  std::string words;
  const char* flag;
  std::string file;
};

// Empty on purpose: it only ties the parameter type to the tests.
class HelpGolden : public testing::TestWithParam<Golden> {};

TEST_P(HelpGolden, MatchesFile) {
  const Golden& g = GetParam();
  const std::string path = std::string(ZARN_CLI_GOLDEN_DIR) + "/" + g.file;
  const std::string text = help_of(g.words, g.flag);
  // Any value of the variable triggers the rewrite, even an empty one. The stream is a temporary
  // and closes here, before the file is read back below.
  if (std::getenv("ZARN_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(text, read_file(path)) << "golden " << g.file;
}

// The last argument names each test after its file without the four characters of ".txt", as in
// help_viz. GoogleTest allows no dots in test names and wants them unique, so two rows cannot
// share a file.
INSTANTIATE_TEST_SUITE_P(Help, HelpGolden,
                         testing::Values(Golden{"", "-h", "help_zarn.txt"}, Golden{"viz", "-h", "help_viz.txt"},
                                         Golden{"upgrade", "-h", "help_upgrade.txt"},
                                         Golden{"upgrade", "--help", "help_upgrade_long.txt"},
                                         Golden{"completions", "-h", "help_completions.txt"}),
                         [](const auto& info) { return info.param.file.substr(0, info.param.file.size() - 4); });

TEST(Help, BareCommandAnswersWithTheSameHelp) {
  const auto bare = parse(test::argv_of("completions"), test::kBuild);
  ASSERT_FALSE(bare.has_value());
  // The same text as with -h, but under its own kind and with exit code 2, because a required word
  // was left out.
  EXPECT_EQ(bare.error().kind(), ParseErrorKind::DisplayHelpOnMissing);
  EXPECT_EQ(bare.error().exit_code(), 2);
  EXPECT_EQ(bare.error().render(false), help_of("completions", "-h"));
}

TEST(Help, HiddenItemsStayOutButStillHaveHelp) {
  // The newline, the two spaces and the trailing space match only an entry in the command list,
  // not the word elsewhere in the text.
  EXPECT_EQ(help_of("", "-h").find("\n  record "), std::string::npos);
  EXPECT_NE(help_of("", "-h").find("\n  completions "), std::string::npos);
  EXPECT_EQ(help_of("logs export", "-h").find("--recording"), std::string::npos);
  EXPECT_NE(help_of("record", "-h").find("Usage: zarn record [OPTIONS] <COMMAND>"), std::string::npos);
}

TEST(Help, AboutShowsAnUnknownCommitWhole) {
  // A copy, so that the shared build info stays as it is for the other tests.
  BuildInfo build = test::kBuild;
  build.commit = "unknown";
  EXPECT_EQ(grammar::root_about(build),
            "\n\nZarn CLI 2026.10.26 (unknown)\n\nZarn device toolkit for terminals, scripts, and AI agents");
  EXPECT_NE(grammar::root_about(test::kBuild).find("(01234567)"), std::string::npos);
}

TEST(Help, ColourStylesHeadersLiteralsAndPlaceholders) {
  // Runs from the root command down to the one whose help is shown.
  const grammar::Lineage lineage{&grammar::root_command(),
                                 grammar::find_subcommand(grammar::root_command(), "get")};
  const std::string text = grammar::render_help(lineage, false, true, test::kBuild);
  // Each search covers the whole run from colour code to reset, so a style that spills past its
  // text fails too.
  EXPECT_NE(text.find("\x1b[38;5;10m\x1b[1mUsage:\x1b[0m"), std::string::npos);  // bright green bold
  EXPECT_NE(text.find("\x1b[38;5;14m\x1b[1m--sn\x1b[0m"), std::string::npos);    // bright cyan bold
  EXPECT_NE(text.find("\x1b[36m<SN>\x1b[0m"), std::string::npos);                // cyan
}

}  // namespace
}  // namespace help_test
}  // namespace zarn::cli
