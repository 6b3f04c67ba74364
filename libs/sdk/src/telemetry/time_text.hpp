#pragma once
// RFC 3339 times as the telemetry writes and reads them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::sdk::telemetry {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// UTC with "T" and "+00:00"; the fraction has 0, 3, 6 or 9 digits, as few as show the value exactly.
std::string rfc3339_utc(SystemTime time);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; nothing when the text is not such a time.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace zarn::sdk::telemetry
