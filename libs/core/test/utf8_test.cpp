/*
 * Checks that only well-formed UTF-8 is accepted and that the length of a text's first sequence is
 * measured.
 */
#include "zarn/core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::core {
namespace utf8_test {  // its own names in the unity unit it shares
namespace {

TEST(Utf8, WellFormedOnly) {
  // Refused are stray or missing continuation bytes, overlong forms (0xC0 0xAF), the surrogate
  // U+D800 and U+110000, one past the last code point.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},           {"plain", true},         {"\xc3\xa9", true},        {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true}, {"\xff", false},   {"\x80", false},           {"\xc3", false},
      {"\xc0\xaf", false},  {"\xe0\x80\xaf", false}, {"\xed\xa0\x80", false},   {"\xf4\x90\x80\x80", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_utf8(text), ok) << testing::PrintToString(text);
  EXPECT_EQ(utf8_sequence_length("\xe2\x82\xac!"), 3u);
  EXPECT_EQ(utf8_sequence_length("a\xff"), 1u);
  // Zero means that no valid sequence starts here, for bad bytes and empty text alike.
  EXPECT_EQ(utf8_sequence_length("\xff"), 0u);
  EXPECT_EQ(utf8_sequence_length(""), 0u);
}

}  // namespace
}  // namespace utf8_test
}  // namespace zarn::core
