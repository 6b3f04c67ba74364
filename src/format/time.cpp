/*
 * Converts timestamps to text and RFC 3339 text back to timestamps. A `Timestamp` is handled as a
 * UTC instant; wall-clock fields come from adding an offset just before formatting, and parsing
 * subtracts the offset again. The offset is either the one carried in an `OffsetTimestamp` or the
 * one the system's local zone has at that instant. When the C library can't break a time down, the
 * formatters fall back to `rfc3339_utc`.
 */
#include <cstdio>
#include <ctime>

#include "format/format.hpp"

namespace zarn::cli::format {
namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // This bound also protects the caller: once a read at `pos` has succeeded, all characters before
  // `pos + n` may be indexed.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// `at` shifted by the offset, written with it.
std::string rfc3339_at(Timestamp at, seconds offset) {
  at += offset;
  // `floor` rounds towards the past, also before 1970, so `at - day` is never negative and the
  // clock fields stay in range.
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{at - day};
  const auto ns = static_cast<long long>(hms.subseconds().count());
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  // The fraction takes the shortest of three widths that loses nothing: 500000000 ns gives ".500",
  // 1500000 ns gives ".001500" and 1500 ns gives ".000001500". Zero writes no fraction at all.
  if (ns != 0 && ns % 1'000'000 == 0) {
    n += std::snprintf(buf + n, sizeof buf - n, ".%03lld", ns / 1'000'000);
  } else if (ns != 0 && ns % 1'000 == 0) {
    n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", ns / 1'000);
  } else if (ns != 0) {
    n += std::snprintf(buf + n, sizeof buf - n, ".%09lld", ns);
  }
  const long off = static_cast<long>(offset.count());
  // The sign is printed on its own, so the division works on the magnitude: -19800 seconds becomes
  // "-05:30".
  const long mag = off < 0 ? -off : off;
  std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', mag / 3600, mag / 60 % 60);
  return std::string(buf);
}

}  // namespace

// The zero offset is written as "+00:00", not as "Z".
std::string rfc3339_utc(Timestamp at) { return rfc3339_at(at, seconds(0)); }

std::string rfc3339_local(Timestamp at) {
  const std::time_t t = static_cast<std::time_t>(floor<seconds>(at).time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return rfc3339_utc(at);
  // `tm_gmtoff` is the offset in force at this instant, so daylight saving time is already
  // included.
  return rfc3339_at(at, seconds(local.tm_gmtoff));
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  auto r = parse_rfc3339_timestamp(s);
  if (!r) return std::nullopt;
  return r->at;
}

std::optional<OffsetTimestamp> parse_rfc3339_timestamp(std::string_view s) {
  const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The six successful reads above prove that at least 19 characters exist, so these fixed
  // positions can be indexed.
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  const year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                           std::chrono::day(static_cast<unsigned>(*day))};
  // `ok` refuses dates such as 2023-02-29. A leap second written as 60 is refused too.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    long long ns = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      if (pos - start < 9) ns = ns * 10 + (s[pos] - '0');  // digits beyond nanoseconds are dropped
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" leaves 5 after one digit, and eight more
    // factors of ten make 500000000.
    for (std::size_t k = pos - start; k < 9; ++k) ns *= 10;
    fraction = nanoseconds(ns);
  }
  // The zone is mandatory; a time without one is not accepted as local or UTC.
  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = minutes((*oh) * 60 + *om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Subtracting turns wall time into the instant: 12:00 at +08:00 is stored as 04:00 UTC with an
  // offset of 480 minutes. `offset_time_text` adds the offset back.
  return OffsetTimestamp{Timestamp(sys_days(ymd)) + hours(*hour) + minutes(*minute) + seconds(*second) + fraction - offset,
                         offset};
}

std::string offset_time_text(const OffsetTimestamp& at, const char* pattern) {
  const std::time_t t = static_cast<std::time_t>(floor<seconds>(at.at + at.offset).time_since_epoch().count());
  std::tm wall{};
  if (gmtime_r(&t, &wall) == nullptr) return rfc3339_utc(at.at);
  char buf[128];
  // If the text doesn't fit in the buffer with its terminator, `strftime` returns 0 and the result
  // is empty.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &wall);
  return std::string(buf, n);
}

std::string local_time_text(Timestamp at, const char* pattern) {
  const std::time_t t = static_cast<std::time_t>(floor<seconds>(at).time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return rfc3339_utc(at);
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &local);
  return std::string(buf, n);
}

// Shows the wall time with its offset from UTC, as in "2024-05-01 20:00 UTC+08:00". With a zero
// offset the text ends at "UTC".
std::string format_local_time(Timestamp at) {
  const std::time_t t = static_cast<std::time_t>(floor<seconds>(at).time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return rfc3339_utc(at);
  std::string out = local_time_text(at, "%Y-%m-%d %H:%M") + " UTC";
  if (local.tm_gmtoff != 0) {
    const long offset = local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", local.tm_gmtoff < 0 ? '-' : '+', offset / 3600, offset / 60 % 60);
    out += buf;
    // Some historical zones are off by seconds as well.
    if (offset % 60 != 0) {
      std::snprintf(buf, sizeof buf, ":%02ld", offset % 60);
      out += buf;
    }
  }
  return out;
}

std::string format_local_date(Timestamp at) { return local_time_text(at, "%Y-%m-%d"); }

}  // namespace zarn::cli::format
