#pragma once
// The `--source` values of `logs list` and `logs export` read into log sources, and the local date range of a
// `--days` value.

#include <chrono>
#include <ctime>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "zarn/doctor/log/discovery.hpp"

namespace zarn::cli::logs {

// Each value trimmed and lower-cased, then one of sdk, verude, stderr or cli; in the order of first mention, each
// once. "device" is refused with a hint that depends on the command ("export" or "list"); any other value with
// "unknown log source: `{}` (valid: sdk, verude, stderr, cli)" (the value trimmed and lower-cased).
std::expected<std::vector<zarn::doctor::LogSource>, Error> parse_text_sources(const std::vector<std::string>& values,
                                                                        std::string_view command);

struct DateRange {
  std::chrono::year_month_day from;
  std::chrono::year_month_day to;
};

// The earliest date discovery and the date texts work with.
inline constexpr std::chrono::year_month_day kEarliestDate{std::chrono::year{1}, std::chrono::January,
                                                           std::chrono::day{1}};

// Today minus (days - 1) days; none when the subtraction leaves the calendar (before 0001-01-01).
std::optional<std::chrono::year_month_day> first_date_of(std::uint32_t days, std::chrono::year_month_day today);
// From first_date_of to today; from 0001-01-01 when there is no first date.
DateRange export_date_range(std::uint32_t days, std::chrono::year_month_day today);

// Today's date in local time.
std::chrono::year_month_day local_today();
// The local date of an instant.
std::chrono::year_month_day local_date_of(std::time_t at);

}  // namespace zarn::cli::logs
