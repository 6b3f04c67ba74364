/*
 * Mirrors a URDF text across the x-z plane by editing the text in place of building an XML tree.
 * mirror_urdf runs mirror_pass twice, first for origins that carry both xyz and rpy, then for
 * those with xyz alone, and finally swaps the two robot names. Within a pass, match_origin finds
 * an element, parse_triple reads its numbers and mirrored_triple writes them back with new signs.
 * Text outside the matches is copied byte for byte. Both passes share one error slot, which
 * mirror_urdf checks after each pass, so no half-mirrored text is returned.
 */
#include "zarn/gauge/algo/mirror.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "format.hpp"

namespace zarn::gauge {
namespace {

// Byte length of the Unicode white-space character at the start of s, or 0.
std::size_t white_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  // Joins the payload bits of a three-byte UTF-8 sequence; the next line then rejects bytes that
  // do not form one. For E2 80 83 this gives 0x2003, an em space, so the result is 3.
  const std::uint32_t cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  if ((c & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
  const bool ws = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                  cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return ws ? 3 : 0;
}

// Returns i unchanged when no white space starts there. match_origin compares the result with i to
// demand at least one space where the pattern has \s+.
std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const std::size_t n = white_space(s.substr(i));
    if (n == 0) break;
    i += n;
  }
  return i;
}

// Only a is folded to lower case, so b must already be lower case. The folding covers ASCII
// letters and ignores the locale.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal float in the usual syntax: sign, digits with an optional point and fraction (one side
// may be empty), optional exponent; or inf, infinity, nan in any case.
std::optional<double> parse_float(std::string_view s) {
  bool negative = false;
  // The sign is taken off here because std::from_chars does not accept a leading plus. It is put
  // back at the end, so -inf and -0 keep theirs.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0.0;
  if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (equals_ignore_case(s, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // The grammar is checked by hand before the conversion. This rejects a second sign, as in
    // "+-5", which from_chars would otherwise read as -5 once the plus is gone.
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars leaves v untouched when out of range, so 1e400 needs this second route to become
    // infinity. The copy into a string supplies the terminating null that strtod needs.
    if (ec == std::errc::result_out_of_range) {
      // Past the float range a literal reads as infinity (or zero), as the usual parsers do.
      v = std::strtod(std::string(s).c_str(), nullptr);
    } else if (ec != std::errc() || end != s.data() + s.size()) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

// The views point into the searched text, so a Match is valid only as long as that text is.
struct Match {
  std::size_t end = 0;  // one past the match
  std::string_view xyz;
  std::string_view rpy;
};

// `"attr="([^"]+)"` at i.
std::optional<std::size_t> quoted_attr(std::string_view s, std::size_t i, std::string_view attr, std::string_view& value) {
  if (s.substr(i, attr.size() + 2) != std::string(attr) + "=\"") return std::nullopt;
  i += attr.size() + 2;
  const std::size_t close = s.find('"', i);
  // An unclosed quote and an empty value both fail, as [^"]+ needs one character. The value is
  // written only on success.
  if (close == std::string_view::npos || close == i) return std::nullopt;
  value = s.substr(i, close - i);
  return close + 1;
}

// <origin\s+xyz="([^"]+)"\s+rpy="([^"]+)"\s*/>, or without the rpy part, at position p.
std::optional<Match> match_origin(std::string_view s, std::size_t p, bool with_rpy) {
  constexpr std::string_view kOpen = "<origin";
  if (s.substr(p, kOpen.size()) != kOpen) return std::nullopt;
  Match m;
  std::size_t i = p + kOpen.size();
  std::size_t j = skip_space(s, i);
  if (j == i) return std::nullopt;
  auto after = quoted_attr(s, j, "xyz", m.xyz);
  if (!after) return std::nullopt;
  i = *after;
  if (with_rpy) {
    j = skip_space(s, i);
    if (j == i) return std::nullopt;
    after = quoted_attr(s, j, "rpy", m.rpy);
    if (!after) return std::nullopt;
    i = *after;
  }
  i = skip_space(s, i);
  // Without the rpy part the tag must close right after xyz. An origin rewritten by the first pass
  // still has its rpy, so the second pass cannot match it and flip y back.
  if (s.substr(i, 2) != "/>") return std::nullopt;
  m.end = i + 2;
  return m;
}

// Subtracting from 0.0, or adding 0.0, turns a negative zero into a positive one; a plain -v would
// make 0 print with a minus sign.
std::string mirrored_number(double v, bool negate) { return fmt::fixed(negate ? 0.0 - v : v + 0.0, 10); }

std::string mirrored_triple(const std::array<double, 3>& v, bool negate_first, bool negate_middle, bool negate_last) {
  return mirrored_number(v[0], negate_first) + " " + mirrored_number(v[1], negate_middle) + " " +
         mirrored_number(v[2], negate_last);
}

// One left-to-right pass over the matches of one pattern; the first error is kept, and a match
// whose numbers do not parse is left as it was.
std::string mirror_pass(std::string_view s, bool with_rpy, std::optional<Error>& error) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (std::size_t p = s.find("<origin"); p != std::string_view::npos; p = s.find("<origin", p)) {
    const auto m = match_origin(s, p, with_rpy);
    if (!m) {
      // Stepping one byte is enough to make the next find move past this tag.
      ++p;
      continue;
    }
    const auto xyz = parse_triple(m->xyz);
    // Without rpy this holds a default array, which counts as a value, so the test below depends
    // on xyz alone.
    const auto rpy = with_rpy ? parse_triple(m->rpy) : std::expected<std::array<double, 3>, Error>();
    out.append(s.substr(copied, p - copied));
    if (xyz && rpy) {
      // Reflecting y negates the y coordinate and reverses turns about x and z, while pitch stays.
      // So xyz "1 2 3" becomes 1 -2 3, and rpy "0.1 0.2 0.3" becomes -0.1 0.2 -0.3.
      out += "<origin xyz=\"" + mirrored_triple(*xyz, false, true, false) + "\"";
      if (with_rpy) out += " rpy=\"" + mirrored_triple(*rpy, true, false, true) + "\"";
      out += " />";
    } else {
      if (!error) error = !xyz ? xyz.error() : rpy.error();
      out.append(s.substr(p, m->end - p));
    }
    copied = p = m->end;
  }
  out.append(s.substr(copied));
  return out;
}

// The search resumes after the inserted text, so a replacement is never itself replaced. The
// pattern must not be empty, since it would match everywhere.
std::string mirror_replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

std::expected<std::array<double, 3>, Error> parse_triple(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Splits on runs of white space, so leading and trailing spaces add no empty pieces. "1 2" fails
  // with a count of 2.
  for (std::size_t i = skip_space(text, 0); i < text.size(); i = skip_space(text, i)) {
    std::size_t j = i;
    while (j < text.size() && white_space(text.substr(j)) == 0) ++j;
    pieces.push_back(text.substr(i, j - i));
    i = j;
  }
  if (pieces.size() != 3) {
    return std::unexpected(Error("expected 3 components, got " + std::to_string(pieces.size()) + ": " + std::string(text)));
  }
  std::array<double, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto v = parse_float(pieces[k]);
    if (!v) return std::unexpected(Error("parse " + std::string(pieces[k]) + ": invalid float literal"));
    out[k] = *v;
  }
  return out;
}

std::expected<std::string, Error> mirror_urdf(std::string_view text) {
  std::optional<Error> error;
  std::string full = mirror_pass(text, true, error);
  if (error) return std::unexpected(*error);
  std::string out = mirror_pass(full, false, error);
  if (error) return std::unexpected(*error);
  constexpr std::string_view kRight = "<robot name=\"right_hand\">";
  constexpr std::string_view kLeft = "<robot name=\"left_hand\">";
  constexpr std::string_view kTmp = "<robot name=\"__ZARN_MIRROR_TMP__\">";
  // The swap goes through a temporary name. Renaming right to left directly would let the next
  // step turn those same names back, leaving only right hands.
  out = mirror_replace_all(std::move(out), kRight, kTmp);
  out = mirror_replace_all(std::move(out), kLeft, kRight);
  out = mirror_replace_all(std::move(out), kTmp, kLeft);
  return out;
}

}  // namespace zarn::gauge
