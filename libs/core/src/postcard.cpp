/*
 * Turns postcard error kinds into readable sentences or into their bare names, and checks byte
 * sequences for well-formed UTF-8. The debug text joins the bare name with the byte offset of the
 * error.
 */
#include "zarn/core/postcard.hpp"

namespace zarn::core {

std::string_view to_string(PostcardErrorKind kind) {
  switch (kind) {
    case PostcardErrorKind::SerializeBufferFull: return "The serialize buffer is full";
    case PostcardErrorKind::DeserializeUnexpectedEnd: return "Hit the end of buffer, expected more data";
    case PostcardErrorKind::DeserializeBadVarint:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case PostcardErrorKind::DeserializeBadBool: return "Found a bool that wasn't 0 or 1";
    case PostcardErrorKind::DeserializeBadUtf8: return "Tried to parse invalid utf-8";
    case PostcardErrorKind::DeserializeBadOption: return "Found an Option discriminant that wasn't 0 or 1";
    case PostcardErrorKind::DeserializeBadEnum: return "Found an enum discriminant that names no variant";
    case PostcardErrorKind::DeserializeTextTooLong: return "Found a text longer than its fixed capacity";
  }
  // Reached only by a value that matches no enumerator.
  return "Unknown postcard error";
}

std::string_view debug_name(PostcardErrorKind kind) {
  switch (kind) {
    case PostcardErrorKind::SerializeBufferFull: return "SerializeBufferFull";
    case PostcardErrorKind::DeserializeUnexpectedEnd: return "DeserializeUnexpectedEnd";
    case PostcardErrorKind::DeserializeBadVarint: return "DeserializeBadVarint";
    case PostcardErrorKind::DeserializeBadBool: return "DeserializeBadBool";
    case PostcardErrorKind::DeserializeBadUtf8: return "DeserializeBadUtf8";
    case PostcardErrorKind::DeserializeBadOption: return "DeserializeBadOption";
    case PostcardErrorKind::DeserializeBadEnum: return "DeserializeBadEnum";
    case PostcardErrorKind::DeserializeTextTooLong: return "DeserializeTextTooLong";
  }
  return "Unknown";
}

// A DeserializeBadBool at offset 3 gives "DeserializeBadBool { offset: 3 }".
std::string debug_string(const PostcardError& e) {
  std::string out(debug_name(e.kind));
  out += " { offset: ";
  out += std::to_string(e.offset);
  out += " }";
  return out;
}

// Walks one code point at a time: the lead byte sets the length and the range of the second byte.
// E2 82 AC passes as one three-byte form, while ED A0 80 fails because A0 is above 9F. Empty input
// is valid.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;       // no overlong three-byte forms
      else if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;       // no overlong four-byte forms
      else if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // Stray continuation bytes 80 to BF, the overlong leads C0 and C1, and F5 and above end up
      // here.
      return false;
    }
    // Must come before the reads below, which would otherwise run past the end on a truncated
    // sequence.
    if (n - i < len) return false;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
    // Only the second byte has a narrowed range; later ones just need the top bits 10.
    for (std::size_t k = 2; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace zarn::core
