/*
 * Splits XML text into events that are views into the input, so the caller's text must outlive the
 * tokenizer and its events. next() hands out character runs itself and passes anything starting
 * with '<' to markup(), which moves pos_ past the construct and keeps the names of unfinished
 * elements on open_. Errors leave both pos_ and open_ as they were, so a further call reports the
 * same error. The free functions read attributes out of a tag's raw bytes, escape values and check
 * or repair UTF-8.
 */
#include "xml_tokenizer.hpp"

namespace zarn::gauge::xml {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_name(char c) { return is_space(c) || c == '/' || c == '>'; }

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // 0xC0 and 0xC1 could only start overlong forms, so they are left out here and the overlong test
  // below needs no two-byte case.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  // Surrogates are not characters: ED A0 80 decodes to 0xD800 and is refused.
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return n;
}

// Length of the invalid prefix at the start of s that reads as one replacement character: a lead
// byte with the continuation bytes that could still have completed it.
std::size_t invalid_prefix(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) need = 2, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4) need = 3, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  // At least one byte is consumed even for a stray one, which keeps the loop in lossy_utf8 moving.
  // E2 82 followed by a letter gives 2, one replacement for both bytes; ED A0 gives 1, since after
  // ED the second byte may not exceed 0x9F.
  std::size_t n = 1;
  for (; n <= need && n < s.size(); ++n) {
    const unsigned char d = b(n);
    if (n == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
  }
  return n;
}

}  // namespace

std::string Tokenizer::at(std::size_t offset) const {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<std::optional<Event>, std::string> Tokenizer::next() {
  if (pos_ >= text_.size()) {
    if (!open_.empty()) return std::unexpected("unclosed element `" + std::string(open_.back()) + "` at end of input");
    return std::nullopt;
  }
  if (text_[pos_] == '<') return markup();
  // Without a further '<' find returns npos, and the minimum turns that into the end of the text.
  const std::size_t end = std::min(text_.find('<', pos_), text_.size());
  Event e{Event::Kind::Text, text_.substr(pos_, end - pos_), {}};
  pos_ = end;
  return e;
}

std::expected<std::optional<Event>, std::string> Tokenizer::markup() {
  const std::size_t start = pos_;
  const std::string_view rest = text_.substr(start);
  const auto until = [&](std::string_view close, std::string_view what) -> std::expected<std::optional<Event>, std::string> {
    // Searching from start + 2 keeps the '?' of the opening "<?" from also serving as the '?' of
    // the closing "?>".
    const std::size_t end = text_.find(close, start + 2);
    if (end == std::string_view::npos) return std::unexpected("unterminated " + std::string(what) + at(start));
    pos_ = end + close.size();
    return Event{Event::Kind::Other, text_.substr(start, pos_ - start), {}};
  };
  // The specific openings must be tested before the plain "<!", whose scan would end a comment at
  // the first '>' inside it.
  if (rest.starts_with("<?")) return until("?>", "processing instruction");
  if (rest.starts_with("<!--")) return until("-->", "comment");
  if (rest.starts_with("<![CDATA[")) return until("]]>", "CDATA section");
  if (rest.starts_with("<!")) {
    int depth = 0;  // an internal DTD subset may hold '>' inside brackets
    for (std::size_t i = start + 2; i < text_.size(); ++i) {
      if (text_[i] == '[') ++depth;
      else if (text_[i] == ']') --depth;
      else if (text_[i] == '>' && depth <= 0) {
        pos_ = i + 1;
        return Event{Event::Kind::Other, text_.substr(start, pos_ - start), {}};
      }
    }
    return std::unexpected("unterminated declaration" + at(start));
  }

  const bool closing = rest.starts_with("</");
  std::size_t i = start + (closing ? 2 : 1);
  const std::size_t name_start = i;
  while (i < text_.size() && !ends_name(text_[i])) ++i;
  const std::string_view name = text_.substr(name_start, i - name_start);
  // Also catches a '<' followed directly by a blank, since the name ends at once.
  if (name.empty()) return std::unexpected("invalid element name" + at(start));

  if (closing) {
    while (i < text_.size() && is_space(text_[i])) ++i;
    if (i >= text_.size() || text_[i] != '>') return std::unexpected("unclosed end tag `" + std::string(name) + "`" + at(start));
    if (open_.empty()) return std::unexpected("unexpected end tag `" + std::string(name) + "`" + at(start));
    if (open_.back() != name) {
      return std::unexpected("mismatched end tag: expected `" + std::string(open_.back()) + "`, found `" +
                             std::string(name) + "`" + at(start));
    }
    open_.pop_back();
    pos_ = i + 1;
    return Event{Event::Kind::End, text_.substr(start, pos_ - start), name};
  }

  // A '>' inside a quoted attribute value does not end the tag.
  char quote = 0;
  for (; i < text_.size(); ++i) {
    const char c = text_[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (i >= text_.size()) return std::unexpected("unclosed tag `" + std::string(name) + "`" + at(start));
  pos_ = i + 1;
  // The name is not empty, so i - 1 lies inside this tag. An empty element is not pushed, as no
  // end tag will come to pop it.
  const bool empty = text_[i - 1] == '/';
  if (!empty) open_.push_back(name);
  return Event{empty ? Event::Kind::Empty : Event::Kind::Start, text_.substr(start, pos_ - start), name};
}

// Walks the tag attribute by attribute instead of searching for the name, so a name that appears
// inside another attribute's value is not mistaken for a key.
std::optional<std::string> attr_value(std::string_view tag, std::string_view name) {
  std::size_t i = tag.starts_with('<') ? 1 : 0;
  while (i < tag.size() && !ends_name(tag[i])) ++i;
  while (i < tag.size()) {
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '/' || tag[i] == '>') break;
    const std::size_t key_start = i;
    while (i < tag.size() && !ends_name(tag[i]) && tag[i] != '=') ++i;
    const std::string_view key = tag.substr(key_start, i - key_start);
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') {
      if (key.empty()) ++i;  // a stray character: step over it
      continue;              // an attribute without a value is skipped
    }
    ++i;
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) {
      while (i < tag.size() && !is_space(tag[i]) && tag[i] != '>') ++i;  // unquoted: skipped
      continue;
    }
    const char quote = tag[i++];
    const std::size_t value_end = tag.find(quote, i);
    // Without the closing quote the rest cannot be split into attributes, so the search ends with
    // no value.
    if (value_end == std::string_view::npos) break;
    const std::string_view value = tag.substr(i, value_end - i);
    i = value_end + 1;
    if (key == name) return lossy_utf8(value);
  }
  return std::nullopt;
}

// Expects plain text: an '&' that already begins an entity is escaped again, as happens to a raw
// value from attr_value that holds one.
std::string escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Stops at the first bad sequence; `error` may be null and is left untouched when the bytes are
// valid.
bool valid_utf8(std::string_view bytes, std::string* error) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes.substr(i));
    if (n == 0) {
      if (error != nullptr) *error = "invalid utf-8 sequence at byte " + std::to_string(i);
      return false;
    }
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes.substr(i));
    if (n == 0) {
      // These three bytes are U+FFFD in UTF-8.
      out += "\xEF\xBF\xBD";
      i += invalid_prefix(bytes.substr(i));
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace zarn::gauge::xml
