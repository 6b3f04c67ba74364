#pragma once
// RFC 3339 times as the SDK writes and reads them (telemetry events, param files, the user registry,
// calibration runs).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::sdk {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// UTC with "T" and "+00:00"; the fraction has 0, 3, 6 or 9 digits, as few as show the value exactly.
std::string rfc3339_utc(SystemTime time);

// rfc3339_utc of the current time.
std::string rfc3339_utc_now();

// UTC with "T", always three fraction digits (milliseconds, cut) and "Z": "2026-12-14T20:08:37.123Z".
std::string rfc3339_utc_millis(SystemTime time);
// rfc3339_utc_millis of the current time.
std::string now_rfc3339_millis();
// The same without separators: "20261214T200837.123Z".
std::string compact_utc_millis(SystemTime time);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; nothing when the text is not such a time.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace zarn::sdk
