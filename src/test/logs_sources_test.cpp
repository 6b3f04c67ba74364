// The `--source` values read into log sources, and the date range of a `--days` value.
#include <gtest/gtest.h>

#include "commands/logs/sources.hpp"

namespace zarn::cli::logs {
namespace {

using namespace std::chrono;

TEST(LogSources, OrderOfFirstMentionAndTheHintOfEachCommand) {
  const auto parsed = parse_text_sources({"cli", " SDK\t", "sdk", "Verude", "cli"}, "export");
  ASSERT_TRUE(parsed);
  std::vector<std::string> texts;
  for (const auto& s : *parsed) texts.emplace_back(s.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"cli", "sdk", "verude"}));

  EXPECT_EQ(parse_text_sources({"sdk", " DEVICE "}, "export").error().alternate(),
            "`--source device` is not supported; use `--with-dump` for device dump files");
  EXPECT_EQ(parse_text_sources({"device"}, "list").error().alternate(),
            "`--source device` is not supported; dumps are excluded from listing by default");
  // The first refused value ends the reading.
  EXPECT_EQ(parse_text_sources({" Other ", "device"}, "list").error().alternate(),
            "unknown log source: `other` (valid: sdk, verude, stderr, cli)");
  EXPECT_EQ(parse_text_sources({""}, "list").error().alternate(),
            "unknown log source: `` (valid: sdk, verude, stderr, cli)");
}

TEST(LogSources, DateRanges) {
  struct Case {
    year_month_day today;
    std::uint32_t days;
    year_month_day from;
  };
  const Case cases[] = {
      {2024y / March / 1, 1, 2024y / March / 1},
      {2024y / March / 1, 2, 2024y / February / 29},
      {2025y / January / 1, 366, 2024y / January / 2},
      {year{1} / January / 3, 3, year{1} / January / 1},
      {year{1} / January / 3, 4, year{1} / January / 1},  // leaves the calendar
      {2026y / December / 19, 4294967295u, year{1} / January / 1},
  };
  for (const Case& c : cases) {
    const DateRange r = export_date_range(c.days, c.today);
    EXPECT_EQ(r.from, c.from) << c.days;
    EXPECT_EQ(r.to, c.today) << c.days;
  }
  // A first date before the calendar is none: the listing then reads "up to" today.
  EXPECT_EQ(first_date_of(3, year{1} / January / 3), year{1} / January / 1);
  EXPECT_EQ(first_date_of(4, year{1} / January / 3), std::nullopt);
  EXPECT_EQ(first_date_of(4294967295u, 2026y / December / 19), std::nullopt);
}

}  // namespace
}  // namespace zarn::cli::logs
