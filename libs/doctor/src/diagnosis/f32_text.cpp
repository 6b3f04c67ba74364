/*
 * Both conversions deal with non-finite values first, then share one std::to_chars call without a
 * precision, which yields the shortest round-trip digits.
 */
#include "diagnosis/f32_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zarn::doctor {
namespace {

// Fixed notation of the tiniest floats takes about 50 characters, so they fit.
std::string f32_chars(float value, std::chars_format format) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string f32_plain(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return f32_chars(value, std::chars_format::fixed);
}

std::optional<double> f32_json(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  return std::strtod(f32_chars(value, std::chars_format::general).c_str(), nullptr);
}

}  // namespace zarn::doctor
