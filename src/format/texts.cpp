/*
 * Rewrites byte strings for display: control characters become visible escapes, serials are
 * shortened and invalid UTF-8 is replaced. Each function moves forward through its input once and
 * returns a new string. `path_text` is `lossy_utf8` applied to the bytes of a path; escaping
 * controls is a separate step that neither of them performs.
 */
#include <array>
#include <cstdint>
#include <string>

#include "format/format.hpp"

namespace zarn::cli::format {

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [&](unsigned value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[value >> 4];
    out += kDigits[value & 0xF];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // At the end of the text `next` is 0, which lies outside 0x80 to 0x9F, so a trailing 0xC2 is
    // copied unchanged.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F) {
      hex(c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080 to U+009F
      hex(next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string short_serial_label(const std::optional<std::string>& serial) {
  if (!serial || serial->empty()) return "unknown";
  // Six characters, not bytes: a serial is ASCII, but a cut must never split a character.
  std::size_t end = 0;
  for (int chars = 0; end < serial->size() && chars < 6; ++chars) {
    ++end;
    while (end < serial->size() && (static_cast<unsigned char>((*serial)[end]) & 0xC0) == 0x80) ++end;
  }
  return serial->substr(0, end);
}

std::string lossy_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length test comes first, so the loop below doesn't read past the end when a sequence is
    // cut short.
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
      char32_t cp = c & (0xFF >> (len + 1));
      // E2 82 AC starts from 0x2 and grows to 0x82, then to 0x20AC.
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped after a failure, so a valid character right behind it survives:
      // C3 41 gives U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.string()); }

}  // namespace zarn::cli::format
