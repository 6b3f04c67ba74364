/*
 * Decides questions about paths and UTF-8 from the text alone, without touching the file system,
 * so symbolic links are not resolved. The two UTF-8 functions over whole strings both step through
 * the text with utf8_char, one stopping at the first bad byte and the other replacing it.
 */
#include "support/path_rules.hpp"

#include <algorithm>

namespace zarn::doctor::detail {
namespace fs = std::filesystem;

bool is_safe_relative(const fs::path& path) {
  if (path.empty() || path.has_root_path()) return false;
  const std::string text = path.generic_string();
  if (text.size() >= 2 && text[1] == ':') return false;  // a drive prefix, whatever system wrote it
  // On POSIX a backslash is an ordinary character, so ..\x would pass as one harmless-looking
  // component. A trailing slash gives an empty last component, so logs/ is refused while
  // logs/a.txt passes.
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) {
    return part == ".." || part.empty() || part.string().find('\\') != std::string::npos;
  });
}

// Compares whole components, so /data/logs2 is not within /data/logs although the text starts
// alike. A path is within itself, and .. is compared as a plain name, not resolved.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator's empty component
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The text must not be empty. E2 82 at the end of the text is Incomplete with length 2, so a
// caller can wait for the rest, while E2 41 is Invalid with length 1, so that 41 is examined again
// as a character of its own.
Utf8Char utf8_char(std::string_view text) {
  const auto c = static_cast<unsigned char>(text[0]);
  const std::size_t len = c < 0x80                   ? 1
                          : (c >= 0xC2 && c <= 0xDF) ? 2
                          : (c >= 0xE0 && c <= 0xEF) ? 3
                          : (c >= 0xF0 && c <= 0xF4) ? 4
                                                     : 0;
  if (len == 0) return {Utf8Char::Invalid, 1};
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= text.size()) return {Utf8Char::Incomplete, k};
    const auto d = static_cast<unsigned char>(text[k]);
    if ((d & 0xC0) != 0x80) return {Utf8Char::Invalid, 1};
    // The second byte also rules out overlong forms, surrogates and code points past U+10FFFF.
    if (k == 1 &&
        ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)))
      return {Utf8Char::Invalid, 1};
  }
  return {Utf8Char::Valid, len};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = utf8_char(text.substr(i));
    // A character cut off at the end counts as invalid here; empty text is valid.
    if (ch.state != Utf8Char::Valid) return false;
    i += ch.length;
  }
  return true;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char ch = utf8_char(text.substr(i));
    if (ch.state == Utf8Char::Valid) {
      out.append(text.substr(i, ch.length));
      i += ch.length;
    } else {
      // One U+FFFD stands for each bad byte, so a trailing E2 82 becomes two of them and the
      // result can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace zarn::doctor::detail
