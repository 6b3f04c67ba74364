#pragma once
// The reports of `logs path`, `logs list`, `logs dump` and `logs export`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/fields.hpp"

namespace zarn::cli::report {

// Printed by `logs path`.
struct LogDirReport {
  std::string path = {};

  static constexpr auto fields() { return core::FieldList{field("path", &LogDirReport::path)}; }
};

struct LogFileRow {
  std::string source = {};
  std::string date = {};
  std::string file_name = {};
  std::string kind = {};
  std::uint64_t size_bytes = 0;

  static constexpr auto fields() {
    return core::FieldList{field("source", &LogFileRow::source), field("date", &LogFileRow::date),
                           field("file_name", &LogFileRow::file_name), field("kind", &LogFileRow::kind),
                           field("size_bytes", &LogFileRow::size_bytes)};
  }
};

// Printed by `logs list`.
struct LogListReport {
  std::string directory = {};
  std::string date_range = {};
  std::optional<std::uint32_t> days = {};  // the --days value
  std::uint64_t total = 0;            // log files found
  std::uint64_t shown = 0;            // files listed
  std::vector<LogFileRow> files = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("directory", &LogListReport::directory),
                           field("date_range", &LogListReport::date_range),
                           field("days", &LogListReport::days, NullWhenAbsent),
                           field("total", &LogListReport::total),
                           field("shown", &LogListReport::shown),
                           field("files", &LogListReport::files)};
  }
};

// The dump of one device.
struct DumpDevice {
  std::string sn = {};
  std::string status = {};  // "ok", "skipped" or "failed"
  std::string device_type = {};  // may be empty
  std::optional<std::string> snapshot_path = {};
  std::optional<std::string> flash_path = {};
  std::uint64_t failures = 0;  // snapshot fields whose collection failed
  std::optional<std::string> error = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("sn", &DumpDevice::sn),
                           field("status", &DumpDevice::status),
                           field("device_type", &DumpDevice::device_type),
                           field("snapshot_path", &DumpDevice::snapshot_path, OmitWhenAbsent),
                           field("flash_path", &DumpDevice::flash_path, OmitWhenAbsent),
                           field("failures", &DumpDevice::failures),
                           field("error", &DumpDevice::error, OmitWhenAbsent)};
  }
};

// Printed by `logs dump`.
struct DumpReport {
  std::vector<DumpDevice> devices = {};

  static constexpr auto fields() { return core::FieldList{field("devices", &DumpReport::devices)}; }
};

// The exit rule of `logs dump`: some row "failed", or "ok" with failed snapshot fields or without a flash log.
bool dump_report_has_failures(const std::vector<DumpDevice>& devices);

// Printed by `logs export`.
struct ExportRenderReport {
  std::string log_directory = {};
  std::string date_range = {};
  std::vector<std::string> text_sources = {};
  bool include_dump = false;
  std::uint64_t discovered = 0;
  std::uint64_t selected = 0;
  std::uint64_t exported = 0;
  std::string snapshot_status = {};
  std::string diagnosis_summary = {};
  std::uint64_t device_snapshots = 0;
  std::uint64_t flash_logs = 0;
  std::uint64_t recordings = 0;
  std::string output_path = {};
  std::string output_size = {};  // already as text
  std::uint64_t failures = 0;
  std::string logs_summary = {};
  std::vector<std::string> warnings = {};
  std::string exported_at = {};

  static constexpr auto fields() {
    using R = ExportRenderReport;
    return core::FieldList{field("log_directory", &R::log_directory),
                           field("date_range", &R::date_range),
                           field("text_sources", &R::text_sources),
                           field("include_dump", &R::include_dump),
                           field("discovered", &R::discovered),
                           field("selected", &R::selected),
                           field("exported", &R::exported),
                           field("snapshot_status", &R::snapshot_status),
                           field("diagnosis_summary", &R::diagnosis_summary),
                           field("device_snapshots", &R::device_snapshots),
                           field("flash_logs", &R::flash_logs),
                           field("recordings", &R::recordings),
                           field("output_path", &R::output_path),
                           field("output_size", &R::output_size),
                           field("failures", &R::failures),
                           field("logs_summary", &R::logs_summary),
                           field("warnings", &R::warnings),
                           field("exported_at", &R::exported_at)};
  }
};

std::string human_text(const LogDirReport& report);
std::string human_text(const LogListReport& report);
std::string human_text(const DumpReport& report);
// The export summary: every line ended by a newline, the first one empty.
std::string render_export_summary(const ExportRenderReport& report);
// The summary without its last newline (the emitter ends the text).
std::string human_text(const ExportRenderReport& report);

}  // namespace zarn::cli::report
