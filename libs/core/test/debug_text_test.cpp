#include <gtest/gtest.h>

#include <string>

#include "zarn/core/debug_text.hpp"

namespace zarn::core {
namespace debug_text_test {  // its own names in the unity unit it shares
namespace {

TEST(DebugQuoted, EscapesTheQuoteBackslashesAndControlCharacters) {
  const struct {
    std::string text;
    char quote;
    const char* quoted;
  } cases[] = {
      {"plain \u00e9", '"', "\"plain \u00e9\""},
      {"a\"b\\c", '"', R"("a\"b\\c")"},
      {"it's", '"', R"("it's")"},
      {"\n\r\t", '"', R"("\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), '"', R"("\0\u{1}\u{1f}\u{7f}")"},
      // As a character is quoted: the single quote is escaped, the double quote is not.
      {"'", '\'', R"('\'')"},
      {"\"", '\'', R"('"')"},
      {"", '"', R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text, c.quote), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace debug_text_test
}  // namespace zarn::core
