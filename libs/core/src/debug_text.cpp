/*
 * Wraps text in the given quote character and escapes backslashes, that quote and the ASCII
 * control bytes, while bytes from 0x80 up pass through, so UTF-8 text stays readable.
 */
#include "zarn/core/debug_text.hpp"

namespace zarn::core {

std::string debug_quoted(std::string_view s, char quote) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(1, quote);
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes below
    // 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch == quote) {
          out += '\\';
          out += ch;
        } else if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += quote;
  return out;
}

}  // namespace zarn::core
