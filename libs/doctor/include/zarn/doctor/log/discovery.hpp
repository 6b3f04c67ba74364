#pragma once
// Finding the dated log files of the log directory ("{source}_{%Y-%m-%d}.{extension}") within a date range and,
// optionally, of some sources, in a stable order. Only directory entries and their metadata are read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/doctor/error.hpp"

namespace zarn::doctor {

class LogSource {
 public:
  // In the order discovery sorts them; Other sorts last, by its text.
  enum class Kind : std::uint8_t { Device, Sdk, Stderr, Verude, Cli, Other };

  // Matched exactly: "sdk" is Sdk, "SDK" an other source.
  static LogSource from_text(std::string_view text);
  static LogSource of(Kind kind);

  Kind kind() const { return kind_; }
  std::string_view text() const;

  friend bool operator==(const LogSource&, const LogSource&) = default;

 private:
  Kind kind_ = Kind::Other;
  std::string other_;  // the text of an other source
};

struct LogFile {
  std::filesystem::path path;  // the directory joined with the name
  std::string file_name;
  std::string extension;  // after the last "."
  LogSource source;
  std::chrono::year_month_day date;
  bool is_dump = false;  // the extension is exactly "bin"

  friend bool operator==(const LogFile&, const LogFile&) = default;
};

struct LogDiscoveryOptions {
  std::filesystem::path dir;
  std::chrono::year_month_day first;  // both days included
  std::chrono::year_month_day last;
  std::optional<std::vector<LogSource>> sources;  // none: every source
};

// The log files of the directory (not recursive), by date, then source, then file name; the error of reading the
// directory (a missing directory included).
std::expected<std::vector<LogFile>, IoError> discover_log_files(const LogDiscoveryOptions& options);

// The date as "YYYY-MM-DD".
std::string format_log_date(std::chrono::year_month_day date);

}  // namespace zarn::doctor
