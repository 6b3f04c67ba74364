// The text forms of numbers, sizes, durations and times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "format/format.hpp"

namespace zarn::cli::format {
namespace format_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono;

TEST(Format, SizeRulesStayApart) {
  struct Case {
    std::uint64_t bytes;
    const char* report;
    const char* log_list;
    const char* firmware;
    const char* file;
    const char* iec;
  };
  // The columns differ in where a unit begins and where units end. At exactly 1024 the log list
  // and IEC forms still print bytes, the others already one KiB or KB. The log list stops at MiB,
  // so 5 TiB becomes 5 * 2^20 = 5242880.0 MiB, while the firmware form goes up to EiB with two
  // decimals. The file form writes KB but divides by 1024.
  const Case cases[] = {
      {0, "0 B", "0 B", "0 B", "0 B", "0 B"},
      {1023, "1023 B", "1023 B", "1023 B", "1023 B", "1023 B"},
      {1024, "1.0 KiB", "1024 B", "1.00 KiB", "1.0 KB", "1024 B"},  // the listing keeps exactly 1024 in bytes
      {1025, "1.0 KiB", "1.0 KiB", "1.00 KiB", "1.0 KB", "1.0 KiB"},
      {1536, "1.5 KiB", "1.5 KiB", "1.50 KiB", "1.5 KB", "1.5 KiB"},
      {1048576, "1.0 MiB", "1024.0 KiB", "1.00 MiB", "1.0 MB", "1024.0 KiB"},
      {1048577, "1.0 MiB", "1.0 MiB", "1.00 MiB", "1.0 MB", "1.0 MiB"},
      {1073741824, "1.0 GiB", "1024.0 MiB", "1.00 GiB", "1.0 GB", "1024.0 MiB"},
      {1073741825, "1.0 GiB", "1024.0 MiB", "1.00 GiB", "1.0 GB", "1.0 GiB"},
      {5ull << 40, "5120.0 GiB", "5242880.0 MiB", "5.00 TiB", "5120.0 GB", "5120.0 GiB"},  // no unit above GiB
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GiB", "17592186044416.0 MiB", "16.00 EiB",
       "17179869184.0 GB", "17179869184.0 GiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(size_text(c.bytes), c.report) << c.bytes;
    EXPECT_EQ(log_list_size_text(c.bytes), c.log_list) << c.bytes;
    EXPECT_EQ(firmware_size_text(c.bytes), c.firmware) << c.bytes;
    EXPECT_EQ(format_file_size(c.bytes), c.file) << c.bytes;
    EXPECT_EQ(format_size_iec(c.bytes), c.iec) << c.bytes;
  }
}

TEST(Format, ControlCharactersOfFileTextsAreEscaped) {
  EXPECT_EQ(escape_controls("Ann"), "Ann");
  // Only the escape byte is replaced; the "[2J" behind it stays as harmless plain text.
  EXPECT_EQ(escape_controls("a\x1b[2Jb"), "a\\x1b[2Jb");
  EXPECT_EQ(escape_controls("a\x1b[2Jb\n\x7f"), "a\\x1b[2Jb\\x0a\\x7f");
  // C2 9B is the UTF-8 form of the control character U+009B and is written by its code point. The
  // é and the no-break space U+00A0 pass unchanged, so the check must decode characters and not
  // judge single bytes.
  EXPECT_EQ(escape_controls("caf\xc3\xa9 \xc2\x9b \xc2\xa0"), "caf\xc3\xa9 \\x9b \xc2\xa0");
}

TEST(Format, LocalTimesNameTheirZone) {
  const char* old = std::getenv("TZ");
  // Copied, because the pointer from getenv may no longer hold the old value once setenv has run.
  const std::string saved = old != nullptr ? old : "";
  const auto at = parse_rfc3339("2026-03-01T23:30:00+00:00").value();
  struct Case {
    const char* tz;
    const char* time;
    const char* date;
  };
  // POSIX zone strings count westward, so XYZ-8 lies eight hours east of UTC: 23:30 becomes 07:30
  // on the next day, and the date changes with it. ABC+3:30 lies west and gives 20:00.
  for (const Case& c : {Case{"UTC", "2026-03-01 23:30 UTC", "2026-03-01"},
                        Case{"XYZ-8", "2026-03-02 07:30 UTC+08:00", "2026-03-02"},
                        Case{"ABC+3:30", "2026-03-01 20:00 UTC-03:30", "2026-03-01"}}) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(format_local_time(at), c.time) << c.tz;
    EXPECT_EQ(format_local_date(at), c.date) << c.tz;
  }
  // TZ belongs to the whole process, so it is put back for later tests; a variable that was unset
  // is removed again rather than set to an empty text.
  if (old != nullptr) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(Format, DurationsRoundToWholeSeconds) {
  // Rounding comes before the split into units: 59.6 becomes 60 seconds and then "1m 00s", never
  // "60s". Halves go up, hours do not turn into days, and negative or NaN input counts as zero.
  const std::pair<double, const char*> cases[] = {
      {0, "0s"},           {0.4, "0s"},       {0.5, "1s"},       {59.4, "59s"},
      {59.6, "1m 00s"},    {61, "1m 01s"},    {3599.5, "1h 00m 00s"}, {3725.4, "1h 02m 05s"},
      {360000, "100h 00m 00s"}, {-5, "0s"},  {std::nan(""), "0s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text) << seconds;
}

TEST(Format, NumbersShortestAndFixed) {
  EXPECT_EQ(shortest(0.1f), "0.1");
  EXPECT_EQ(shortest(0.1), "0.1");
  EXPECT_EQ(shortest(1.0f / 3.0f), "0.33333334");
  // Widened to double, the float 0.1 needs many more digits to be told from its neighbours, so
  // shortest has to see the original type.
  EXPECT_EQ(shortest(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(fixed(0.12345, 4), "0.1235");
  EXPECT_EQ(fixed(std::nan(""), 4), "NaN");
  EXPECT_EQ(fixed(-INFINITY, 1), "-inf");
}

TEST(Format, JsonNumbersKeepTheFloatsOwnDigitsAndDropNonFinite) {
  // The float goes through its shortest decimal digits; a plain widening would give
  // 0.10000000149011612 instead of 0.1.
  EXPECT_EQ(json_number(0.1f), 0.1);
  EXPECT_EQ(json_number(1.0f / 3.0f), 0.33333334);
  // 2^24 + 1 has no float of its own, so the literal is already 16777216 before the call.
  EXPECT_EQ(json_number(16777217.0f), 16777216.0);
  EXPECT_EQ(json_number(0.1), 0.1);
  // JSON has no way to write NaN or infinity, so these yield no number.
  EXPECT_FALSE(json_number(std::nanf("")).has_value());
  EXPECT_FALSE(json_number(INFINITY).has_value());
  EXPECT_FALSE(json_number(-std::numeric_limits<double>::infinity()).has_value());
}

// Takes the parts as UTC, and ns is added on top of the whole second.
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return Timestamp(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

TEST(Format, Rfc3339WritesTheFewestFractionDigits) {
  // Fractions come in groups of three digits, none, 3, 6 or 9, so 120 ms is ".120" and not ".12".
  // The 1969 row lies half a second before the epoch, where the second must be rounded down to 59
  // and not toward zero.
  const std::pair<Timestamp, const char*> cases[] = {
      {at(2026, 3, 1, 10, 0, 0), "2026-03-01T10:00:00+00:00"},
      {at(2026, 3, 1, 10, 0, 0, 1'000'000), "2026-03-01T10:00:00.001+00:00"},
      {at(2026, 3, 1, 10, 0, 0, 1'000), "2026-03-01T10:00:00.000001+00:00"},
      {at(2026, 3, 1, 10, 0, 0, 1), "2026-03-01T10:00:00.000000001+00:00"},
      {at(2026, 3, 1, 10, 0, 0, 120'000'000), "2026-03-01T10:00:00.120+00:00"},
      {at(2026, 3, 1, 10, 0, 0, 123'456'000), "2026-03-01T10:00:00.123456+00:00"},
      {at(1969, 12, 31, 23, 59, 59, 500'000'000), "1969-12-31T23:59:59.500+00:00"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(rfc3339_utc(t), text);
    // Reading the text back must give the same instant down to the nanosecond.
    EXPECT_EQ(parse_rfc3339(text), t) << text;
  }
}

TEST(Format, Rfc3339Reading) {
  // The offset is subtracted to reach UTC: 10:00 at +08:00 is 02:00, and below, 10:00 at -01:30 is
  // 11:30.
  EXPECT_EQ(parse_rfc3339("2026-03-01T10:00:00+08:00"), at(2026, 3, 1, 2, 0, 0));
  EXPECT_EQ(parse_rfc3339("2026-03-01 10:00:00.5-01:30"), at(2026, 3, 1, 11, 30, 0, 500'000'000));
  EXPECT_EQ(parse_rfc3339("2026-03-01t10:00:00z"), at(2026, 3, 1, 10, 0, 0));
  // Digits beyond nanoseconds are accepted, and the tenth has no effect.
  EXPECT_EQ(parse_rfc3339("2026-03-01T10:00:00.1234567891Z"), at(2026, 3, 1, 10, 0, 0, 123'456'789));
  // Among these are a day and an hour that do not exist, a time without an offset, a point with no
  // digits, an offset without its colon, and text left over after the Z.
  for (const char* bad : {"2026-03-01", "2026-03-01Tgarbage", "2026-02-30T10:00:00Z", "2026-03-01T24:00:00Z",
                          "2026-03-01T10:00:00", "2026-03-01T10:00:00.Z", "2026-03-01T10:00:00+0800",
                          "2026-03-01T10:00:00Zz", ""}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

TEST(Format, LocalTimeAndDatePart) {
  setenv("TZ", "CST-8", 1);  // UTC+8
  tzset();
  // Eight hours ahead of UTC, 20:30 falls on the next day at 04:30.
  EXPECT_EQ(local_time_text(at(2026, 3, 1, 20, 30, 0), "%Y-%m-%d %H:%M"), "2026-03-02 04:30");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(local_time_text(at(2026, 3, 1, 20, 30, 59), "%Y-%m-%d %H:%M"), "2026-03-01 20:30");
  EXPECT_EQ(date_part("2026-01-02T03:04:05Z"), "2026-01-02");
  // A text without a time part comes back as it is.
  EXPECT_EQ(date_part("2026-01-02"), "2026-01-02");
  EXPECT_EQ(date_part(""), "");
}

}  // namespace
}  // namespace format_test
}  // namespace zarn::cli::format
