/*
 * Renders the recording history as a table and a finished recording as a note with follow-up
 * commands. Both texts end without a newline. Values that the history lacks or that cannot be
 * parsed still get a cell, so each run keeps its row.
 */
#include "report/recording.hpp"

#include "console/note.hpp"
#include "console/style.hpp"
#include "format/format.hpp"
#include "report/text.hpp"

namespace zarn::cli::report {

using namespace console;

namespace {

constexpr std::string_view kMissing = "—";  // a missing value in the history table

// The wall time at the offset the manifest was written with: what the operator saw at the start.
std::string started_text(const std::string& started_at) {
  // A timestamp that does not parse is shown as the manifest holds it.
  const auto at = format::parse_rfc3339_timestamp(started_at);
  return at ? format::offset_time_text(*at, "%Y-%m-%d %H:%M") : started_at;
}

std::string unreadable(std::size_t n) { return std::to_string(n) + " recording manifest(s) could not be read"; }

}  // namespace

std::string human_text(const HistoryReport& r) {
  // With no rows, unreadable manifests are reported instead of "No recordings found.", which would
  // hide that runs exist on disk.
  if (r.recordings.empty()) return r.failures.empty() ? "No recordings found." : unreadable(r.failures.size());
  Table table = new_table();
  table.set_header({cell("ID"), cell("Preset"), cell("Started"), cell("Duration"), cell("Size"), cell("Status")});
  for (const HistoryRow& row : r.recordings) {
    // The optional values are tested for presence, so a duration of 0 is formatted as a value and
    // does not become a dash. `kMissing` needs the explicit `std::string`, as a `string_view` does
    // not convert to one implicitly.
    table.add_row({cell(row.run_id), cell(row.preset), cell(started_text(row.started_at)),
                   cell(row.duration_s ? format::duration_text(*row.duration_s) : std::string(kMissing)),
                   cell(row.size_bytes ? format::size_text(*row.size_bytes) : std::string(kMissing)),
                   status_cell(row.status)});
  }
  std::string out = table_text(table);
  if (!r.failures.empty()) out += "\n" + unreadable(r.failures.size());
  return out;
}

std::string human_text(const RecordingReport& r) {
  // Red is the fallback: it covers "failed" and any status other than the two named here.
  const std::string status = r.status == "completed" ? style_green_bold(r.status)
                             : r.status == "partial" ? style_yellow_bold(r.status)
                                                     : style_red_bold(r.status);
  std::string body = "Recording " + status + "\nDuration: " + style_cyan(format::duration_text(r.duration_s)) +
                     "\nSize: " + style_cyan(format::size_text(r.size_bytes)) +
                     "\nOutput: " + style_cyan_bold(r.output_path);
  // The body has no newline at its end, so each warning starts with one.
  for (const std::string& w : r.warnings) body += "\n" + style_yellow_bold("warning:") + " " + w;
  std::string out = format_note("Recording finished", body);
  out.pop_back();  // the note's last newline; the emitter ends the text
  // The next steps are offered for a completed run only; a partial or failed one ends with the
  // note and its warnings.
  if (r.status != "completed") return out;
  return out + "\n" + style_dim("Next steps:") + "\nView recordings: " + style_cyan_bold("zarn record list") +
         "\nExport a recording: " + style_cyan_bold("zarn logs export --recording <RUN_ID>");
}

}  // namespace zarn::cli::report
