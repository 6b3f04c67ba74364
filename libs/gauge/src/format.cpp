/*
 * Turns doubles into text, with NaN and infinities handled before any digits are produced. The
 * fixed and scientific forms go through snprintf, while shortest takes its digits from to_chars
 * and places the decimal point itself.
 */
#include "format.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <cstdio>

namespace zarn::gauge::fmt {
namespace {

// snprintf returns the length without the terminator, so a result that does not fit the buffer is
// printed again into a string of exactly the needed size.
std::string printed(const char* pattern, int decimals, double v) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, pattern, decimals, v);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) return {buf, static_cast<std::size_t>(n)};
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), pattern, decimals, v);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

}  // namespace

std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return printed("%.*f", decimals, v);
}

std::string fixed_signed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
  return printed("%+.*f", decimals, v);
}

std::string shortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-d.ddde+XX"
  const bool negative = sci.front() == '-';
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars rejects a leading plus sign, so it is skipped.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // The digits of 1250 are "125" with point 4, so one zero is appended. For 12.5 point is 2 and
  // falls inside the digits; for 0.05 it is -1, which puts one zero after "0.".
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string scientific(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const std::string s = printed("%.*e", decimals, v);  // "1.23e-05"
  const std::size_t e = s.find('e');
  const bool negative = s[e + 1] == '-';
  // Drops leading zeros of the exponent but keeps its last digit, so "e+00" becomes "e0".
  std::size_t d = e + 2;
  while (d + 1 < s.size() && s[d] == '0') ++d;
  return s.substr(0, e + 1) + (negative ? "-" : "") + s.substr(d);
}

}  // namespace zarn::gauge::fmt
