#include "format.hpp"

#include <cmath>
#include <cstdio>

namespace zarn::gauge::fmt {
namespace {

std::string printed(const char* spec, int decimals, double v) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, spec, decimals, v);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) return {buf, static_cast<std::size_t>(n)};
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec, decimals, v);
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

}  // namespace zarn::gauge::fmt
