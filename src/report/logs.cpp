/*
 * Turns the `logs` reports into terminal text: the bare directory path, summary lines with a table
 * below them, or the export summary. The functions only read the report they are given and share
 * no state. The list and dump texts end without a newline, while `render_export_summary` ends
 * every line with one and its `human_text` wrapper takes the last one off again.
 */
#include "report/logs.hpp"

#include <algorithm>

#include "console/style.hpp"
#include "format/format.hpp"
#include "report/text.hpp"

namespace zarn::cli::report {

using namespace console;

std::string human_text(const LogDirReport& r) { return r.path; }

std::string human_text(const LogListReport& r) {
  // Tests whether `days` is present, not its value: a present 0 reads "(last 0 day(s))", and only
  // an absent one reads "(all time)".
  const std::string span = r.days ? "(last " + std::to_string(*r.days) + " day(s))" : "(all time)";
  std::string out = "Log directory: " + style_cyan(r.directory) + "\nDate range: " + style_cyan(r.date_range) + " " +
                    style_dim(span) + "\nTotal files: " + style_cyan(std::to_string(r.total)) +
                    "  (shown: " + style_cyan(std::to_string(r.shown)) + ")\n";
  // An empty list gets a hint in place of a table with nothing but a header. `out` already ends
  // with a newline, so the hint stands on its own line.
  if (r.files.empty()) return out + style_dim("hint:") + " no log files found";
  Table table = new_table();
  table.set_header({cell("Date"), cell("Source"), cell("Type"), cell("File"), cell("Size")});
  for (const LogFileRow& f : r.files) {
    table.add_row({cell(f.date), cell(f.source), cell(f.kind), cell(f.file_name),
                   cell(format::log_list_size_text(f.size_bytes))});
  }
  return out + table_text(table);
}

std::string human_text(const DumpReport& r) {
  // Compares the status exactly. For devices that are ok, ok and failed, the line reads "3
  // device(s): 2 dumped, 0 skipped, 1 failed".
  const auto count = [&](std::string_view status) {
    return std::to_string(std::count_if(r.devices.begin(), r.devices.end(),
                                        [&](const DumpDevice& d) { return d.status == status; }));
  };
  std::string out = std::to_string(r.devices.size()) + " device(s): " + count("ok") + " dumped, " + count("skipped") +
                    " skipped, " + count("failed") + " failed\n";
  Table table = new_table();
  table.set_header({cell("SN"), cell("Status"), cell("Device Type")});
  for (const DumpDevice& d : r.devices) {
    table.add_row({cell(d.sn), status_cell(d.status), cell(d.device_type.empty() ? "-" : d.device_type)});
  }
  out += table_text(table);
  // `table_text` leaves no newline at the end, so each line added from here on brings its own
  // break in front.
  for (const DumpDevice& d : r.devices) {
    if (d.snapshot_path) out += "\n- " + *d.snapshot_path;
    if (d.flash_path) out += "\n- " + *d.flash_path;
  }
  // A second pass over the devices keeps these notes below all the paths. A failed device without
  // an error text adds no note.
  for (const DumpDevice& d : r.devices) {
    if (d.status == "failed" && d.error) out += "\n- " + d.sn + ": " + *d.error;
    if (d.status == "ok" && d.failures > 0) {
      out += "\n- " + d.sn + ": " + std::to_string(d.failures) + " field collection failure(s) in snapshot";
    }
  }
  return out;
}

bool dump_report_has_failures(const std::vector<DumpDevice>& devices) {
  // A skipped device does not count as a failure, and `any_of` gives false for an empty list.
  return std::any_of(devices.begin(), devices.end(), [](const DumpDevice& d) {
    return d.status == "failed" || (d.status == "ok" && (d.failures != 0 || !d.flash_path));
  });
}

std::string render_export_summary(const ExportRenderReport& r) {
  const auto count = [](std::uint64_t n) { return style_cyan(std::to_string(n)); };
  // Only the exact text "ok" is green; any other status, an empty one included, is yellow.
  const auto status = [](const std::string& s) { return s == "ok" ? style_green_bold(s) : style_yellow_bold(s); };
  std::string sources;
  for (const std::string& s : r.text_sources) sources += (sources.empty() ? "" : ", ") + s;

  std::string out = "\nLog directory: " + style_cyan(r.log_directory) + "\n";
  out += "Date range: " + style_cyan(r.date_range) + "\n";
  out += "Text sources: " + style_cyan(sources) + "\n";
  out += "Include dumps: " + style_cyan(r.include_dump ? "yes" : "no") + "\n";
  out += "Discovered: " + count(r.discovered) + ", selected: " + count(r.selected) + ", exported: " +
         count(r.exported) + "\n";
  out += "\nLogs: " + status(r.logs_summary) + "\n";
  out += "Snapshot: " + status(r.snapshot_status) + "\n";
  out += "Diagnosis: " + status(r.diagnosis_summary) + "\n";
  // One nonzero count is enough to show both, so 2 snapshots without flash logs read "2
  // snapshot(s), 0 flash log(s)".
  if (r.device_snapshots != 0 || r.flash_logs != 0) {
    out += "Device state: " + count(r.device_snapshots) + " snapshot(s), " + count(r.flash_logs) + " flash log(s)\n";
  }
  if (r.recordings > 0) out += "Recordings: " + count(r.recordings) + " run(s), raw data (not redacted)\n";
  if (r.failures > 0) {
    out += style_red_bold(std::to_string(r.failures)) + " failures: " + style_yellow_bold("see manifest.json for details") + "\n";
  }
  out += "\nOutput: " + style_cyan_bold(r.output_path) + " (" + style_cyan(r.output_size) + ")\n";
  for (const std::string& w : r.warnings) out += style_yellow_bold("warning:") + " " + w + "\n";
  return out;
}

std::string human_text(const ExportRenderReport& r) {
  std::string out = render_export_summary(r);
  // The summary is never empty and its last line, output or warning, ends with a newline, so
  // exactly that newline goes.
  out.pop_back();
  return out;
}

}  // namespace zarn::cli::report
