#include "zarn/core/semver.hpp"

#include <algorithm>
#include <charconv>

namespace zarn::core {
namespace {

bool is_semver_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_semver_digit); }

bool numeric_part(std::string_view s, std::uint64_t& value) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; pre-release numeric identifiers have no leading zero.
bool valid_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = std::min(s.find('.', start), s.size());
    const std::string_view id = s.substr(start, dot - start);
    if (id.empty()) return false;
    const bool valid = std::all_of(id.begin(), id.end(), [](char c) {
      return is_semver_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
    if (!valid || (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id))) return false;
    if (dot == s.size()) return true;
    start = dot + 1;
  }
}

// Numeric identifiers order by value (digits of any length: by significant length, then by text, then by the
// length with leading zeros, which only build metadata allows) and below alphanumeric ones, which order by ASCII.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    const std::string_view sa = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view sb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (const auto c = sa.size() <=> sb.size(); c != 0) return c;
    if (const auto c = sa.compare(sb) <=> 0; c != 0) return c;
    return a.size() <=> b.size();
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Identifier by identifier; a list that is a prefix of the other orders first.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const std::size_t da = std::min(a.find('.'), a.size());
    const std::size_t db = std::min(b.find('.'), b.size());
    if (const auto c = compare_identifier(a.substr(0, da), b.substr(0, db)); c != 0) return c;
    a.remove_prefix(std::min(da + 1, a.size()));
    b.remove_prefix(std::min(db + 1, b.size()));
  }
  return !a.empty() <=> !b.empty();
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (const auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

std::optional<SemVer> parse_semver(std::string_view s) {
  SemVer v;
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(s.substr(plus + 1), false)) return std::nullopt;
    v.build = s.substr(plus + 1);
    s = s.substr(0, plus);
  }
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    if (!valid_identifiers(s.substr(dash + 1), true)) return std::nullopt;
    v.pre = s.substr(dash + 1);
    s = s.substr(0, dash);
  }
  const auto d1 = s.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : s.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!numeric_part(s.substr(0, d1), v.major) || !numeric_part(s.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !numeric_part(s.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

std::string_view trim_leading_v(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
  return text;
}

std::optional<SemVer> parse_version_trim_v(std::string_view text) { return parse_semver(trim_leading_v(text)); }

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version_trim_v(a);
  const auto vb = parse_version_trim_v(b);
  if (!va || !vb) return std::nullopt;
  return *va <=> *vb;
}

bool is_newer_version(std::string_view a, std::string_view b) {
  const auto c = compare_versions(a, b);
  return c && *c == std::strong_ordering::greater;
}

bool versions_match(std::string_view a, std::string_view b) {
  if (const auto c = compare_versions(a, b)) return *c == std::strong_ordering::equal;
  return trim_leading_v(a) == trim_leading_v(b);
}

}  // namespace zarn::core
