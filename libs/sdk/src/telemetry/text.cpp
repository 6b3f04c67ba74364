/*
 * Decodes UTF-8 strictly, one code point at a time, and builds validation and whitespace trimming
 * on that decoder; a separate helper writes bytes as lowercase hex. The decoder moves its position
 * only on success, and its callers stop at the first malformed sequence. Trimming returns a view
 * into the caller's text, so that text must outlive the result.
 */
#include "telemetry/text.hpp"


#include <cstdint>
#include <optional>

namespace zarn::sdk::telemetry {
namespace {

// Decodes the code point at `pos` and advances it; nothing on a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t len = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is malformed; checking here keeps the loop below
  // inside the view.
  if (pos + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Two-byte overlong forms need no test, because leads C0 and C1 were refused above. Surrogates
  // are not valid in UTF-8 either.
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!next_code_point(text, pos)) return false;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // begin == size() means no visible character so far. For "  a b " the scan ends with begin 2 and
  // end 5, giving "a b".
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto cp = next_code_point(text, pos);
    if (!cp) return text;  // not UTF-8: left as it is
    if (!is_white_space(*cp)) {
      if (begin == text.size()) begin = at;
      end = pos;
    }
  }
  return begin == text.size() ? std::string_view{} : text.substr(begin, end - begin);
}

std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace zarn::sdk::telemetry
