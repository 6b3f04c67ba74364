#pragma once
// The text forms of numbers, sizes, durations and times that reports print. Each rule lives here once; the
// rules that look alike but differ (three byte-size forms, for instance) are kept apart by name.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::cli::format {

// ---- texts ----

// Text read from files (names, descriptions) made safe for a terminal: every control character (U+0000 to
// U+001F, U+007F to U+009F) as "\xNN".
std::string escape_controls(std::string_view text);
// Each invalid UTF-8 sequence (overlong forms, surrogates and code points past U+10FFFF included) as U+FFFD.
std::string lossy_utf8(const std::string& bytes);
// A path shown in a report: its bytes through lossy_utf8.
std::string path_text(const std::filesystem::path& path);
// A device's label in a support bundle: its serial's first six characters, "unknown" without one.
std::string short_serial_label(const std::optional<std::string>& serial);
// "stage 1 approach timed out after 10 s on: index, ring" for the fingers flagged exactly 1 (index, middle, ring,
// pinky in that order).

// ---- numbers ----

// The shortest decimal text that reads back as the same value ("0.1" for 0.1f, not 0.10000000149011612).
std::string shortest(float value);
std::string shortest(double value);
// `decimals` digits after the point, rounded; non-finite values as "NaN", "inf" and "-inf".
std::string fixed(double value, int decimals);

// The value a JSON number field carries: none for NaN and the infinities (written as null). An f32 becomes the
// double whose shortest form is the float's own, so that the writer prints 0.1 for 0.1f.
std::optional<double> json_number(double value);
std::optional<double> json_number(float value);

// ---- sizes ----

// Report sizes: below 1024 "N B", then one decimal in KiB, MiB and GiB (GiB from 1 GiB on, no larger unit).
std::string size_text(std::uint64_t bytes);
// Log listings: up to 1024 bytes "N B", up to 1 MiB one decimal in KiB, above in MiB (no GiB step).
std::string log_list_size_text(std::uint64_t bytes);
// User files (hand models, bundles): below 1024 "N B", then one decimal in KB, MB and GB (powers of 1024).
std::string format_file_size(std::uint64_t bytes);
// Support-bundle entries: up to 1024 bytes "N B", then one decimal in KiB, MiB and GiB, each unit up to and
// including its own size (1024 B, 1024.0 KiB).
std::string format_size_iec(std::uint64_t bytes);
// Firmware listings: below 1024 "N B", otherwise two decimals in the largest unit of 1024 not above the size
// (KiB, MiB, GiB, TiB, PiB, EiB).
std::string firmware_size_text(std::uint64_t bytes);

// ---- durations ----

// Whole seconds (rounded half away from zero, negative and NaN as 0): "1h 02m 05s", "1m 00s" or "59s".
std::string duration_text(double seconds);

// ---- times ----

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// UTC as RFC 3339 with the offset "+00:00": no fraction when the sub-second part is zero, otherwise 3, 6 or
// 9 digits, the fewest that hold it ("2026-03-01T10:00:00.001+00:00").
std::string rfc3339_utc(Timestamp at);
// The local time as RFC 3339 with the local offset "+HH:MM" (from the C library's zone), fraction as above.
std::string rfc3339_local(Timestamp at);
// Reads an RFC 3339 date-time ("T", "t" or a blank between date and time; "Z", "z" or an offset).
std::optional<Timestamp> parse_rfc3339(std::string_view text);
// The same, keeping the offset the text was written with.
struct OffsetTimestamp {
  Timestamp at;
  std::chrono::minutes offset{0};
};
std::optional<OffsetTimestamp> parse_rfc3339_timestamp(std::string_view text);
// The wall time at the text's own offset with a strftime pattern: what the writer's clock showed.
std::string offset_time_text(const OffsetTimestamp& at, const char* pattern);
// The instant in the local time zone with a strftime pattern (for example "%Y-%m-%d %H:%M").
std::string local_time_text(Timestamp at, const char* pattern);

// Local "%Y-%m-%d %H:%M", a blank and "UTC", followed by the local offset as +HH:MM or -HH:MM unless it is zero
// (and ":SS" when it is not a whole number of minutes).
std::string format_local_time(Timestamp at);
// Local "%Y-%m-%d".
std::string format_local_date(Timestamp at);

// The part of a date-time text before its first "T"; the whole text when it has none.
std::string_view date_part(std::string_view text);

}  // namespace zarn::cli::format
