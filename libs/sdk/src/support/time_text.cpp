#include "support/time_text.hpp"

#include <cstdio>

namespace zarn::sdk {
namespace {

using namespace std::chrono;

bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, std::string_view any_of) {
  if (pos >= text.size() || any_of.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

struct UtcFields {
  int year;
  unsigned month, day;
  long long hours, minutes, seconds, nanos;
};

UtcFields utc_fields(SystemTime time) {
  const auto day = floor<days>(time);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<nanoseconds>(time - day));
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<long long>(hms.hours().count()),
          static_cast<long long>(hms.minutes().count()),
          static_cast<long long>(hms.seconds().count()),
          static_cast<long long>(hms.subseconds().count())};
}

std::string date_time_text(const UtcFields& t, const char* date_sep, const char* time_sep) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d%s%02u%s%02uT%02lld%s%02lld%s%02lld", t.year, date_sep, t.month,
                              date_sep, t.day, t.hours, time_sep, t.minutes, time_sep, t.seconds);
  return std::string(buf, static_cast<std::size_t>(n));
}

// Milliseconds cut, not rounded, so that a time never reads later than it was.
std::string millis_text(const UtcFields& t, const char* date_sep, const char* time_sep) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, ".%03lldZ", t.nanos / 1'000'000);
  return date_time_text(t, date_sep, time_sep) + std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string rfc3339_utc(SystemTime time) {
  const UtcFields t = utc_fields(time);
  std::string out = date_time_text(t, "-", ":");
  char buf[16];
  int n = 0;
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0) n = std::snprintf(buf, sizeof buf, ".%03lld", t.nanos / 1'000'000);
    else if (t.nanos % 1'000 == 0) n = std::snprintf(buf, sizeof buf, ".%06lld", t.nanos / 1'000);
    else n = std::snprintf(buf, sizeof buf, ".%09lld", t.nanos);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc_millis(SystemTime time) { return millis_text(utc_fields(time), "-", ":"); }

std::string now_rfc3339_millis() { return rfc3339_utc_millis(time_point_cast<nanoseconds>(system_clock::now())); }

std::string compact_utc_millis(SystemTime time) { return millis_text(utc_fields(time), "", ""); }

std::string rfc3339_utc_now() { return rfc3339_utc(time_point_cast<nanoseconds>(system_clock::now())); }

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, "-") || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, "-") || !read_digits(text, pos, 2, d) || !expect(text, pos, "Tt ") ||
      !read_digits(text, pos, 2, h) || !expect(text, pos, ":") || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ":") || !read_digits(text, pos, 2, s)) {
    return std::nullopt;
  }
  long long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (expect(text, pos, "Zz")) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ":") || !read_digits(text, pos, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return SystemTime(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos) - minutes(offset_minutes);
}

}  // namespace zarn::sdk
