/*
 * Scans one directory, without descending, for regular files named source_YYYY-MM-DD.extension and
 * returns those that match the date range and source filter, sorted. parse_name splits each name
 * from the right, has parse_date check the day and turns the rest into a LogSource. Names that do
 * not fit are skipped silently, whereas an error from the directory or from a file's status ends
 * the scan with that error.
 */
#include "zarn/doctor/log/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "support/file_io.hpp"
#include "support/path_rules.hpp"

namespace zarn::doctor {
namespace fs = std::filesystem;

namespace {

// A text's index here is cast to LogSource::Kind and back, so the order must follow the
// enumerators.
constexpr std::array<std::string_view, 5> kSourceTexts = {"device", "sdk", "stderr", "verude", "cli"};

// "%Y-%m-%d" exactly: ten characters, a real calendar day.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Returns -1 at the first character that is not a digit, so signs and spaces are refused as
  // well.
  const auto number = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const int y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (y < 0 || m < 0 || d < 0) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  // The digits may still name no real day: 2025-02-30 and month 13 end here.
  if (!date.ok()) return std::nullopt;
  return date;
}

// The name's parts when it has the log form.
std::optional<LogFile> parse_name(const fs::path& dir, const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return std::nullopt;
  const std::string_view stem = std::string_view(name).substr(0, dot);
  // Splitting at the last underscore lets a source contain underscores itself:
  // "my_tool_2025-01-31.log" has the source "my_tool".
  const std::size_t underscore = stem.rfind('_');
  if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
  const auto date = parse_date(stem.substr(underscore + 1));
  if (!date) return std::nullopt;
  LogFile file;
  file.path = dir / name;
  file.file_name = name;
  file.extension = name.substr(dot + 1);
  file.source = LogSource::from_text(stem.substr(0, underscore));
  file.date = *date;
  file.is_dump = file.extension == "bin";
  return file;
}

}  // namespace

LogSource LogSource::from_text(std::string_view text) {
  LogSource source;
  for (std::size_t i = 0; i < kSourceTexts.size(); ++i)
    if (text == kSourceTexts[i]) {
      source.kind_ = static_cast<Kind>(i);
      return source;
    }
  source.other_ = std::string(text);
  return source;
}

LogSource LogSource::of(Kind kind) { return from_text(kSourceTexts.at(static_cast<std::size_t>(kind))); }

// For an Other source the view points into this object, so it must not outlive it.
std::string_view LogSource::text() const {
  return kind_ == Kind::Other ? std::string_view(other_) : kSourceTexts[static_cast<std::size_t>(kind_)];
}

std::string format_log_date(std::chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::expected<std::vector<LogFile>, IoError> discover_log_files(const LogDiscoveryOptions& options) {
  const auto failure = [&](const std::error_code& ec) {
    return std::unexpected(detail::fs_error(ec, fmt::format("failed to read log directory {}", options.dir.string())));
  };
  std::error_code ec;
  fs::directory_iterator it(options.dir, ec);
  if (ec) return failure(ec);
  std::vector<LogFile> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The link itself is examined, not its target, so a symbolic link to a log is not a regular
    // file and is skipped.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return failure(ec);
    if (!fs::is_regular_file(status)) continue;
    const std::string name = it->path().filename().string();
    if (!detail::is_valid_utf8(name)) continue;
    auto file = parse_name(options.dir, name);
    // Both ends of the date range are included.
    if (!file || file->date < options.first || file->date > options.last) continue;
    // Without a source list every source is accepted; a list that is present but empty accepts
    // none.
    if (options.sources &&
        std::find(options.sources->begin(), options.sources->end(), file->source) == options.sources->end())
      continue;
    files.push_back(std::move(*file));
  }
  // When increment fails, the iterator becomes the end iterator and the loop simply stops, so the
  // error has to be picked up here.
  if (ec) return failure(ec);
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    // Other sources come after the named ones, among themselves by their text in byte order.
    const auto key = [](const LogFile& f) {
      // Named sources get an empty text because their kind already orders them. The file name
      // settles the remaining ties, such as a .log and a .bin of the same source and day.
      return std::tuple(f.date, f.source.kind(), f.source.kind() == LogSource::Kind::Other ? f.source.text() : "",
                        std::string_view(f.file_name));
    };
    return key(a) < key(b);
  });
  return files;
}

}  // namespace zarn::doctor
