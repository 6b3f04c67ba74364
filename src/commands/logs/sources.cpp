/*
 * Turns the text of --source and the day count of --days into log sources and a date range. Text
 * is normalised before it is matched, and first dates are computed as day counts from the epoch,
 * then converted back to calendar dates.
 */
#include "commands/logs/sources.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "format/trim.hpp"

namespace zarn::cli::logs {
namespace {

// Only the bytes A to Z change, so other UTF-8 bytes pass through and the locale has no effect.
std::string trimmed_lower(std::string_view value) {
  std::string out(format::trim_blanks(value));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::expected<std::vector<zarn::doctor::LogSource>, Error> parse_text_sources(const std::vector<std::string>& values,
                                                                        std::string_view command) {
  using Kind = zarn::doctor::LogSource::Kind;
  constexpr std::array kText{Kind::Sdk, Kind::Verude, Kind::Stderr, Kind::Cli};
  std::vector<zarn::doctor::LogSource> out;
  for (const std::string& value : values) {
    const std::string name = trimmed_lower(value);
    // Tested before the general check, so device gets its own hint rather than the unknown-source
    // text.
    if (name == "device") {
      return fail(std::string("`--source device` is not supported; ") +
                  (command == "export" ? "use `--with-dump` for device dump files"
                                       : "dumps are excluded from listing by default"));
    }
    const zarn::doctor::LogSource source = zarn::doctor::LogSource::from_text(name);
    if (std::find(kText.begin(), kText.end(), source.kind()) == kText.end()) {
      return fail("unknown log source: `" + name + "` (valid: sdk, verude, stderr, cli)");
    }
    // A linear search keeps first-mention order: "sdk", "CLI", "SDK" gives sdk, cli.
    if (std::find(out.begin(), out.end(), source) == out.end()) out.push_back(source);
  }
  return out;
}

// Today counts as the first day: with today at day 100, 7 days start at day 94, and 0 is treated
// as 1.
std::optional<std::chrono::year_month_day> first_date_of(std::uint32_t days, std::chrono::year_month_day today) {
  using std::chrono::sys_days;
  // In 64 bits: a back-step of up to 2^32 days leaves any calendar type's range.
  const std::int64_t first = static_cast<std::int64_t>(sys_days(today).time_since_epoch().count()) -
                             (static_cast<std::int64_t>(days == 0 ? 1 : days) - 1);
  const std::int64_t earliest = sys_days(kEarliestDate).time_since_epoch().count();
  if (first < earliest) return std::nullopt;
  // The value now lies between earliest and today, so the conversion fits.
  return std::chrono::year_month_day{sys_days(std::chrono::days(first))};
}

DateRange export_date_range(std::uint32_t days, std::chrono::year_month_day today) {
  return {first_date_of(days, today).value_or(kEarliestDate), today};
}

std::chrono::year_month_day local_today() { return local_date_of(std::time(nullptr)); }

std::chrono::year_month_day local_date_of(std::time_t at) {
  std::tm local{};
  localtime_r(&at, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give March 2024.
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

}  // namespace zarn::cli::logs
