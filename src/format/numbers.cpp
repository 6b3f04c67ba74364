/*
 * Turns numbers into display text: shortest round-trip digits, fixed decimals, byte sizes and
 * durations. Every size that is not shown in plain bytes ends in `fixed`, which also spells out
 * NaN and the infinities. The size functions differ in unit labels, in decimals and in whether a
 * boundary value stays in the smaller unit, so one can't stand in for another. No function keeps
 * state between calls.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "format/format.hpp"

namespace zarn::cli::format {
namespace {

// `to_chars` writes no terminating null, so the string is cut at `r.ptr`. Keeping the argument's
// own type matters: 0.1f gives "0.1", while the same value widened to double would give
// "0.10000000149011612".
template <class F>
std::string shortest_of(F value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string one_decimal(std::uint64_t bytes, double unit, std::string_view suffix) {
  return fixed(static_cast<double>(bytes) / unit, 1) + std::string(suffix);
}

constexpr double kKiB = 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

std::string shortest(float value) { return shortest_of(value); }
std::string shortest(double value) { return shortest_of(value); }

std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[352];  // the longest finite double with a few decimals fits
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::optional<double> json_number(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> json_number(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  // The float's shortest digits have at most 9 significant figures, so the nearest double prints them back.
  return std::strtod(shortest(value).c_str(), nullptr);
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1024ull * 1024) return one_decimal(bytes, kKiB, " KiB");
  if (bytes < 1024ull * 1024 * 1024) return one_decimal(bytes, kMiB, " MiB");
  return one_decimal(bytes, kGiB, " GiB");
}

// The limits are inclusive here: 1024 gives "1024 B" and 1048576 gives "1024.0 KiB", where
// `size_text` gives "1.0 KiB" and "1.0 MiB".
std::string log_list_size_text(std::uint64_t bytes) {
  if (bytes <= 1024) return std::to_string(bytes) + " B";
  if (bytes <= 1024ull * 1024) return one_decimal(bytes, kKiB, " KiB");
  return one_decimal(bytes, kMiB, " MiB");
}

std::string format_file_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1024ull * 1024) return one_decimal(bytes, kKiB, " KB");
  if (bytes < 1024ull * 1024 * 1024) return one_decimal(bytes, kMiB, " MB");
  return one_decimal(bytes, kGiB, " GB");
}

std::string format_size_iec(std::uint64_t bytes) {
  if (bytes <= 1024ull * 1024 * 1024) return log_list_size_text(bytes);
  return one_decimal(bytes, kGiB, " GiB");
}

std::string firmware_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t unit = 0;
  double scale = 1024.0;
  // 5242880 passes this test once, against 1048576, and prints as "5.00 MiB". The index bound
  // stops the loop at EiB, the last entry of the table.
  while (unit + 1 < std::size(kUnits) && static_cast<double>(bytes) >= scale * 1024.0) {
    scale *= 1024.0;
    ++unit;
  }
  return fixed(static_cast<double>(bytes) / scale, 2) + " " + std::string(kUnits[unit]);
}

std::string duration_text(double seconds) {
  // Rounding comes before the split into units, so 59.5 becomes "1m 00s" and not "60s".
  const double rounded = std::round(seconds);  // halves away from zero
  std::uint64_t s = 0;
  // NaN and negative values fail the first test and stay 0. From 2^64 upwards the result
  // saturates, because converting such a double to a 64-bit integer is undefined.
  if (rounded > 0) s = rounded >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(rounded);
  char buf[64];
  const auto h = static_cast<unsigned long long>(s / 3600);
  const auto m = static_cast<unsigned long long>(s % 3600 / 60);
  const auto sec = static_cast<unsigned long long>(s % 60);
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lluh %02llum %02llus", h, m, sec);
  } else if (s >= 60) {
    std::snprintf(buf, sizeof buf, "%llum %02llus", m, sec);
  } else {
    std::snprintf(buf, sizeof buf, "%llus", sec);
  }
  return buf;
}

// Without a 'T', `find` gives npos and the whole text comes back. The view points into the
// caller's buffer.
std::string_view date_part(std::string_view text) { return text.substr(0, text.find('T')); }

}  // namespace zarn::cli::format
