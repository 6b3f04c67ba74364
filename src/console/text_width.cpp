/*
 * Measures, cuts, strips and wraps UTF-8 text by the terminal columns it fills, not by its bytes.
 * The text is decoded one code point at a time and each is given 0, 1 or 2 columns from the range
 * tables; display_width and cut_to_width step over escape sequences at no cost. wrap_text works
 * paragraph by paragraph, measures words with display_width and hands those too long for a line to
 * hard_break.
 */
#include "console/text_width.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zarn::cli::console {
namespace {

// Both ends are included. The tables must stay sorted and free of overlaps within themselves,
// because `in` searches them by bisection.
struct Range {
  char32_t first;
  char32_t last;
};

// Zero-width: combining marks, joiners, variation selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x0610, 0x061A},   {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
};

// Two columns: East Asian wide and fullwidth ranges and the emoji blocks.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C},
    {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F},
    {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC},
    {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool in(const Range (&table)[N], char32_t c) {
  // Finds the first range that starts after c; only the one before it can hold c. For 0x231B in
  // kWide that is {0x231A, 0x231B}, a hit; 0x231C lands on the same range but lies past its end.
  const Range* it =
      std::upper_bound(std::begin(table), std::end(table), c, [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

int char_width(char32_t c) {
  // Control characters take no column.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (c < 0x300) return 1;
  // Must come before the kWide test: 0x1F3FB to 0x1F3FF also lie inside a wide range and would
  // otherwise count as two columns.
  if (in(kZeroWidth, c)) return 0;
  return in(kWide, c) ? 2 : 1;
}

// Decodes one code point at `i` and advances it; a malformed byte counts as one column-wide character.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; 0 marks a byte that cannot start a character. A
  // sequence cut off by the end of the text is treated the same way.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. The bytes
  // C3 A9 give 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Step over the lead byte alone, so that decoding resumes at the very next byte and a valid
      // character there is not lost.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

// Length of the escape sequence starting at `i` (0 when there is none): CSI "ESC [ ... final" or ESC + one byte.
std::size_t escape_length(std::string_view s, std::size_t i) {
  // An ESC at the very end gives 0 and is then decoded as a control character of no width.
  if (s[i] != '\x1b' || i + 1 >= s.size()) return 0;
  if (s[i + 1] != '[') return 2;
  std::size_t j = i + 2;
  while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
  // The final byte is included: "\x1b[31m" gives 5. An unterminated sequence takes the rest of the
  // text.
  return j < s.size() ? j - i + 1 : s.size() - i;
}

// Splits `word` into pieces of at most `width` columns.
void hard_break(std::string_view word, std::size_t width, std::vector<std::string>& lines) {
  std::string piece;
  std::size_t used = 0;
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t start = i;
    const int w = char_width(next_code_point(word, i));
    // An empty piece is never pushed, so a two-column character still goes out whole when the
    // width is 1.
    if (used + w > width && !piece.empty()) {
      lines.push_back(std::move(piece));
      piece.clear();
      used = 0;
    }
    piece.append(word.substr(start, i - start));
    used += w;
  }
  if (!piece.empty()) lines.push_back(std::move(piece));
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t esc = escape_length(text, i)) {
      i += esc;
      continue;
    }
    width += char_width(next_code_point(text, i));
  }
  return width;
}

std::string cut_to_width(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t esc = escape_length(text, i)) {
      out.append(text.substr(i, esc));
      i += esc;
      continue;
    }
    const std::size_t start = i;
    const int w = char_width(next_code_point(text, i));
    if (used + w > width) {
      // The cut may have dropped the reset that closed a colour, so one is added if any escape was
      // copied. Cutting "\x1b[36mabcd\x1b[0m" to 3 gives "\x1b[36mabc\x1b[0m". Text that fits is
      // returned unchanged.
      if (out.find('\x1b') != std::string::npos) out += "\x1b[0m";
      return out;
    }
    out.append(text.substr(start, i - start));
    used += w;
  }
  return out;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t esc = escape_length(text, i)) {
      i += esc;
      continue;
    }
    // Copying byte by byte keeps multi-byte characters whole, as none of their bytes can equal
    // ESC.
    out += text[i++];
  }
  return out;
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  // A width of 0 is treated as 1.
  width = std::max<std::size_t>(width, 1);
  std::vector<std::string> lines;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view para = text.substr(0, nl);
    std::string line;
    std::size_t used = 0;
    std::size_t pos = 0;
    bool any = false;
    // The blanks since the last word: kept between two words of one line (a run of them too), dropped at a break.
    std::size_t blanks = 0;
    // The bound includes the end, so an empty paragraph still passes through once and yields an
    // empty line: "a\n" gives "a" and "".
    while (pos <= para.size()) {
      const auto blank = para.find(' ', pos);
      const std::string_view word = para.substr(pos, blank == std::string_view::npos ? para.npos : blank - pos);
      const std::size_t w = display_width(word);
      if (!word.empty()) {
        // Example: "aa  bb cc" at width 6. "bb" fits as 2 + 2 + 2 = 6 and keeps both blanks; "cc"
        // would need 6 + 1 + 2 = 9, so it starts a new line without its blank.
        if (!line.empty() && used + blanks + w > width) {
          lines.push_back(std::move(line));
          line.clear();
          used = 0;
        }
        if (w > width) {
          std::vector<std::string> pieces;
          hard_break(word, width, pieces);
          for (std::size_t k = 0; k + 1 < pieces.size(); ++k) lines.push_back(std::move(pieces[k]));
          // The last piece stays open so that following words can join it: "abcdef g" at width 4
          // gives "abcd" and "ef g". Overwriting `line` loses nothing, since a word this long has
          // already pushed out whatever it held.
          line = pieces.empty() ? std::string() : std::move(pieces.back());
          used = display_width(line);
        } else {
          if (!line.empty()) {
            line.append(blanks, ' ');
            used += blanks;
          }
          line += word;
          used += w;
        }
        blanks = 0;
      }
      any = true;
      if (blank == std::string_view::npos) break;
      ++blanks;
      pos = blank + 1;
    }
    if (!line.empty() || any) lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace zarn::cli::console
