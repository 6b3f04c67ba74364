/*
 * Exports the calibration runs whose dates overlap a given range from the recordings directory
 * under the home into a destination. export_calibration_recordings collects and sorts the
 * directory entries, then passes each real directory to one RunExport, which resolves the path,
 * checks the manifest, derives the dates, and copies the manifest and the files it names. A
 * failure in one run or file is appended to the shared failure list and the export goes on.
 * Failure texts pass through calibration_failure_entry, which shortens local paths and redacts,
 * apart from the fixed text for an unresolved home.
 */
#include "commands/logs/calibration.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "commands/logs/files.hpp"
#include "commands/logs/sources.hpp"
#include "commands/record/manifest.hpp"
#include "format/format.hpp"
#include "infra/home.hpp"
#include "zarn/core/utf8.hpp"
#include "zarn/doctor/log/redaction.hpp"

namespace zarn::cli::logs {
namespace {

namespace fs = std::filesystem;
using std::chrono::year_month_day;

// Compares whole path components, so "/a/bc" is not inside "/a/b", and a directory is not inside
// itself. Dots and links are not resolved here, so both paths must already be canonical.
bool inside(const fs::path& child, const fs::path& parent) {
  const auto [p, c] = std::mismatch(parent.begin(), parent.end(), child.begin(), child.end());
  return p == parent.end() && c != child.end();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position, and the loop below would not end while it
  // inserts text.
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// The path below the root, "/" separated, when every component is a plain UTF-8 name.
std::optional<std::string> relative_to_root(const fs::path& file, const fs::path& root) {
  const auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // The root itself has no relative path, just like a file outside it.
  if (r != root.end() || f == file.end()) return std::nullopt;
  std::string out;
  for (auto it = f; it != file.end(); ++it) {
    const std::string part = it->string();
    if (part.empty() || part == "." || part == ".." || !core::is_utf8(part)) return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Relative, not empty, every component a plain name.
bool safe_run_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    // An empty part comes from a doubled or trailing slash, so "a//b" and "a/" are both refused.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string errno_text(int err) { return std::strerror(err); }

year_month_day local_date_at(format::Timestamp at) {
  // floor rounds towards the past, so times before the epoch also land in the second that contains
  // them.
  return logs::local_date_of(static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count()));
}

// The texts of one kind of file of a run.
struct FileTexts {
  std::string_view noun;
  std::string_view not_regular;
  std::string_view escapes;
};
constexpr FileTexts kManifestTexts{"manifest", "manifest is not a regular file", "manifest escapes the run directory"};
constexpr FileTexts kReferencedTexts{"referenced file", "referenced path is not a regular file",
                                     "referenced file escapes the run directory"};

// Not a link, a regular file, inside the run once resolved, and still a regular file once opened: the open file,
// or the failure's text.
std::expected<RegularFile, std::string> open_inside_run(const fs::path& path, const fs::path& run,
                                                        const FileTexts& t) {
  const std::string noun(t.noun);
  struct stat st{};
  // lstat looks at the link itself, so a link is refused as not regular even when its target lies
  // inside the run.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected("cannot inspect " + noun + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(t.not_regular));
  std::error_code ec;
  // The lstat above covers the last component alone; resolving the whole path also exposes a
  // linked directory on the way that leads out of the run.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::unexpected("cannot resolve " + noun + ": " + ec.message());
  if (!inside(real, run)) return std::unexpected(std::string(t.escapes));
  // The file can change between the checks and the opening, which is why the kind is judged again
  // on the open file and the resolved path is the one opened.
  auto file = RegularFile::open(real);
  if (file) return std::move(*file);
  switch (file.error().step) {
    case FileStep::NotRegular: return std::unexpected(std::string(t.not_regular));
    case FileStep::Inspect: return std::unexpected("cannot inspect " + noun + ": " + file.error().cause);
    default: return std::unexpected("cannot open " + noun + ": " + file.error().cause);
  }
}

// One run at a time: the checks, the copy, and the run's failures.
class RunExport {
 public:
  RunExport(const fs::path& root, const fs::path& destination, std::vector<report::ExportFailureEntry>& failures,
            const std::function<bool()>& stop)
      : root_(root), destination_(destination), failures_(failures), stop_(stop) {}

  void add(std::string_view stage, std::string message, const std::optional<fs::path>& file) {
    failures_.push_back(calibration_failure_entry(stage, std::move(message), file, root_));
  }

  // The manifest of the run, or nothing after recording why not.
  std::optional<std::pair<record::RunManifest, std::string>> checked_manifest(const fs::path& run,
                                                                              const std::string& name) {
    const fs::path manifest = run / "manifest.json";
    // Failures name the file through the root and the entry's name, so that
    // calibration_failure_entry can write it relative to the root.
    const fs::path at = root_ / name / "manifest.json";
    const auto bad = [&](std::string text) {
      add("calibration_manifest", std::move(text), at);
      return std::nullopt;
    };
    auto file = open_inside_run(manifest, run, kManifestTexts);
    if (!file) return bad(std::move(file).error());
    auto bytes = file->read_all();
    if (!bytes) return bad("cannot read manifest: " + bytes.error().cause);
    auto parsed = record::read_run_manifest(*bytes);
    if (!parsed) return bad("invalid manifest: " + parsed.error());
    const record::RunManifest& m = *parsed;
    if (!core::is_utf8(name)) return bad("run directory name is not valid UTF-8");
    // run_id later names the destination directory; being equal to the name of a directory entry
    // keeps it a single path component.
    if (m.run_id != name) return bad("manifest run_id does not match its directory");
    // Version and type are accepted only as a pair: 1 with "ik" or 2 with "hand_model", while 1
    // with "hand_model" is refused.
    if (!((m.schema_version == 1 && m.calibration_type == "ik") ||
          (m.schema_version == 2 && m.calibration_type == "hand_model"))) {
      return bad("unsupported calibration manifest schema/type: " + std::to_string(m.schema_version) + "/" +
                 m.calibration_type);
    }
    if (m.source != "zarn_cli" && m.source != "zarn_verude" && m.source != "zarn_sdk") {
      return bad("unsupported calibration source " + m.source);
    }
    // The export section declares its data unredacted raw motion data as a whole, so a manifest
    // that says otherwise cannot go into it.
    if (m.privacy.redacted || m.privacy.data_class != "raw_motion_data") {
      return bad("calibration privacy metadata is inconsistent");
    }
    // The bytes travel with the parsed manifest so that the exported copy is exactly what was
    // checked, even if the file changes meanwhile.
    return std::pair{std::move(*parsed), std::move(*bytes)};
  }

  // Copies one referenced file; true when it was written.
  bool copy_file(const fs::path& run, const std::string& name, const std::string& rel, const fs::path& dest) {
    const fs::path at = root_ / name / rel;
    const auto bad = [&](std::string text) {
      add("calibration_copy", std::move(text), at);
      return false;
    };
    // This must come before the joins with the run and the destination: an absolute path would
    // replace the directory it is joined to, and ".." would climb out of it.
    if (!safe_run_path(rel)) return bad("unsafe run-relative path");
    auto file = open_inside_run(run / rel, run, kReferencedTexts);
    if (!file) return bad(std::move(file).error());
    std::error_code ec;
    const fs::path to = dest / rel;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return bad("cannot create destination directory: " + ec.message());
    if (auto copied = file->copy_to(to, true, stop_); !copied) {
      if (copied.error().step == FileStep::Create) return bad("cannot create destination file: " + copied.error().cause);
      return bad("copy failed: " + copied.error().cause);
    }
    return true;
  }

  // The run's dates and their basis, or nothing after recording why not.
  std::optional<std::tuple<year_month_day, year_month_day, std::string>> run_dates(const record::RunManifest& m,
                                                                                  const fs::path& run,
                                                                                  const std::string& name) {
    const auto start = format::parse_rfc3339(m.started_at);
    // A run without an end time is treated as ending when it started. If either time present does
    // not parse, both dates come from the directory's modification time instead.
    const auto end = m.ended_at ? format::parse_rfc3339(*m.ended_at) : start;
    if (start && end) return std::tuple{local_date_at(*start), local_date_at(*end), std::string("manifest")};
    struct stat st{};
    if (::stat(run.c_str(), &st) != 0) {
      add("calibration_time", "manifest time is invalid and directory mtime failed: " + errno_text(errno),
          root_ / name);
      return std::nullopt;
    }
    const year_month_day day = logs::local_date_of(st.st_mtime);
    return std::tuple{day, day, std::string("directory_mtime")};
  }

  // Every check and copy of one run directory; the run's entry when it was selected.
  std::optional<report::CalibrationRunExportEntry> run(const fs::path& entry, const std::string& name,
                                                       year_month_day from, year_month_day to) {
    std::error_code ec;
    // Resolved first because inside() and open_inside_run compare against a canonical run path.
    const fs::path run = fs::canonical(entry, ec);
    if (ec) {
      add("calibration_path", ec.message(), entry);
      return std::nullopt;
    }
    if (!inside(run, root_)) {
      add("calibration_path", "run directory escapes the calibration recordings root", entry);
      return std::nullopt;
    }
    auto checked = checked_manifest(run, name);
    if (!checked) return std::nullopt;
    const auto& [manifest, bytes] = *checked;
    const auto dates = run_dates(manifest, run, name);
    if (!dates) return std::nullopt;
    const auto& [start, end, basis] = *dates;
    // The two ranges overlap with both ends included: a run over days 3 to 5 is selected for 5 to
    // 9, but not for 6 to 9. A run outside the range is no failure.
    if (start > to || end < from) return std::nullopt;

    const fs::path dest = destination_ / manifest.run_id;
    // Created only after the checks and the selection, so refused and unselected runs leave no
    // directory behind.
    fs::create_directories(dest, ec);
    if (ec) {
      add("calibration_copy", ec.message(), std::nullopt);
      return std::nullopt;
    }
    // The set copies a file once even when several steps name it, and fixes the order. Incomplete
    // steps are left out; the full recording is wanted in any case.
    std::set<std::string> wanted{"manifest.json", manifest.full_recording.file};
    for (const auto& step : manifest.steps) {
      if (step.complete) wanted.insert(step.file);
    }
    report::CalibrationRunExportEntry out{.run_id = manifest.run_id, .source = manifest.source,
                                          .status = manifest.status, .started_at = manifest.started_at,
                                          .ended_at = manifest.ended_at, .time_basis = basis,
                                          .partial_snapshot = false, .files = {}};
    bool file_failed = false;
    for (const std::string& rel : wanted) {
      bool written = false;
      if (rel == "manifest.json") {
        // Written from the checked bytes in memory, not read again from the run.
        auto w = write_new_file(dest / "manifest.json", bytes);
        if (!w) add("calibration_copy", "cannot write manifest snapshot: " + w.error().cause, root_ / name / rel);
        written = w.has_value();
      } else {
        written = copy_file(run, name, rel, dest);
      }
      if (written) out.files.push_back(rel);
      file_failed = file_failed || !written;
    }
    // The destination goes only when not one file was written; otherwise the files that succeeded
    // are kept and the entry is marked partial.
    if (file_failed && out.files.empty()) fs::remove_all(dest, ec);
    // A run still recording is partial even if every copy succeeded, as its files may yet grow.
    out.partial_snapshot = manifest.status == "recording" || file_failed;
    exported_without_failure = !file_failed;
    return out;
  }

  // Tells whether the last run that returned an entry had no file failure. A run that returns
  // nothing leaves the earlier value, so read it only after checking the result of run().
  bool exported_without_failure = false;

 private:
  // These are references, so the root, the destination, the failure list and the stop function
  // must outlive the exporter.
  const fs::path& root_;
  const fs::path& destination_;
  std::vector<report::ExportFailureEntry>& failures_;
  const std::function<bool()>& stop_;
};

}  // namespace

CalibrationExportResult empty_calibration_export() {
  return {.section = {.redacted = false, .data_class = "raw_motion_data", .discovered_runs = 0, .selected_runs = 0,
                      .exported_runs = 0, .exported_files = 0, .runs = {}},
          .failures = {}};
}

report::ExportFailureEntry calibration_failure_entry(std::string_view stage, std::string message,
                                                     const std::optional<fs::path>& file, const fs::path& root) {
  std::optional<std::string> rel;
  if (file) rel = relative_to_root(*file, root);
  // The longest path is replaced first, then the root, then the home. Starting with the home would
  // turn the front of the longer paths into "~", and they would no longer match. Redaction runs
  // last, on the shortened text.
  if (rel && core::is_utf8(file->string())) replace_all(message, file->string(), "<calibration-recordings>/" + *rel);
  if (core::is_utf8(root.string())) replace_all(message, root.string(), "<calibration-recordings>");
  if (const char* home = std::getenv("HOME"); home && *home && core::is_utf8(home)) replace_all(message, home, "~");
  return {.stage = std::string(stage), .path = std::move(rel), .error = zarn::doctor::redact_text(message, true)};
}

CalibrationExportResult export_calibration_recordings(const fs::path& destination, year_month_day from,
                                                      year_month_day to, const std::function<bool()>& stop) {
  CalibrationExportResult result = empty_calibration_export();
  const auto home = infra::home_dir();
  if (!home) {
    result.failures.push_back(
        {.stage = "calibration_scan", .path = std::nullopt, .error = "cannot resolve calibration recordings directory"});
    return result;
  }
  const fs::path given = *home / ".zarn" / "calibration" / "recordings";
  std::error_code ec;
  const fs::path root = fs::canonical(given, ec);
  // No recordings directory means that nothing was recorded there: an empty result without a
  // failure.
  if (ec == std::errc::no_such_file_or_directory) return result;
  if (ec) {
    result.failures.push_back(calibration_failure_entry("calibration_scan", ec.message(), std::nullopt, given));
    return result;
  }
  RunExport exporter(root, destination, result.failures, stop);

  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(root, ec);
  if (ec) exporter.add("calibration_scan", ec.message(), root);
  for (; !ec && it != fs::directory_iterator();) {
    entries.push_back(*it);
    // An error ends the listing, but the entries read so far are still exported.
    if (it.increment(ec); ec) exporter.add("calibration_scan", ec.message(), root);
  }
  // Directory order is unspecified, so sorting by name makes the order of runs and failures
  // repeatable.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });

  for (const fs::directory_entry& entry : entries) {
    // An empty stop function means no cancelling. Stopping between runs returns the runs and
    // failures gathered so far.
    if (stop && stop()) break;
    // The status of the entry itself, not of a link's target: a link to a directory is skipped
    // silently, as are plain files.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) {
      exporter.add("calibration_discovery", ec.message(), entry.path());
      continue;
    }
    if (status.type() != fs::file_type::directory) continue;
    // Counted before any check, so discovered runs include those that are refused or out of range.
    result.section.discovered_runs += 1;
    auto run = exporter.run(entry.path(), entry.path().filename().native(), from, to);
    if (!run) continue;
    result.section.selected_runs += 1;
    result.section.exported_files += run->files.size();
    // Files of partly copied runs count as exported files, but such a run does not count as
    // exported: three selected runs, one with a failed file, give two.
    if (exporter.exported_without_failure) result.section.exported_runs += 1;
    result.section.runs.push_back(std::move(*run));
  }
  return result;
}

}  // namespace zarn::cli::logs
