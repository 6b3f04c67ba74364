/*
 * Copies selected recording runs into a bundle's staging directory and collects a failure entry
 * for a run that cannot be copied. export_managed_recordings resolves the recordings root once,
 * then validates each id and hands it to export_run, which resolves links, checks that paths stay
 * inside the run, reads the manifest and copies it with its artifact. Validation must come before
 * export_run, since the id is joined to both source and destination paths. Errors become redacted
 * entries in recording_export_failure.
 */
#include "commands/logs/recording.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <zarn/nlohmann_json.hpp>

#include "commands/logs/files.hpp"
#include "format/format.hpp"
#include "infra/home.hpp"
#include "zarn/doctor/log/redaction.hpp"

namespace zarn::cli::logs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStage = "recording_export";

// Compares whole components, not characters: /r/ab is not within /r/a, although the text starts
// alike. A path is within itself. Both must already be canonical, or links and ".." would defeat
// the comparison.
bool within(const fs::path& child, const fs::path& parent) {
  const auto [p, c] = std::mismatch(parent.begin(), parent.end(), child.begin(), child.end());
  return p == parent.end();
}

// A copy into a new file, worded with the file names only.
std::expected<void, Error> copy_regular(const fs::path& from, const fs::path& to,
                                        const std::function<bool()>& stop = {}) {
  auto copied = copy_regular_file(from, to, stop);
  if (copied) return {};
  const std::string name = from.filename().string();
  const std::string& cause = copied.error().cause;
  switch (copied.error().step) {
    case FileStep::Open: return fail("failed to open " + name + ": " + cause);
    case FileStep::Inspect:
    case FileStep::NotRegular: return fail(name + " is not a regular file");
    case FileStep::Read: return fail("failed to read " + name + ": " + cause);
    case FileStep::Create: return fail("failed to create " + to.filename().string() + ": " + cause);
    case FileStep::Write: return fail("failed to write " + to.filename().string() + ": " + cause);
    case FileStep::Interrupted: return fail("interrupted copying " + name);
  }
  return fail("failed to copy " + name);
}

// The defaults stand when a field is absent or of the wrong type; with no file, only the manifest
// is exported.
struct RunManifestFields {
  std::string status = "unknown";
  bool complete = false;
  std::optional<std::string> file;
};

// Only the five fields the bundle needs, read leniently: a status the strict reader refuses is still carried.
std::expected<RunManifestFields, Error> read_manifest_fields(const fs::path& manifest, std::string_view id) {
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return fail(std::string("failed to read recording manifest: ") + std::strerror(errno));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // With exceptions off, malformed input gives a discarded value instead of throwing.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail("failed to parse recording manifest");
  const auto version = json.find("schema_version");
  // The type is tested before get, which would throw for a string; 1 passes, 1.0 and "1" do not.
  if (version == json.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) {
    return fail("unsupported recording manifest version");
  }
  const auto run_id = json.find("run_id");
  if (run_id == json.end() || !run_id->is_string() || run_id->get<std::string>() != id) {
    return fail("recording manifest ID does not match its directory");
  }
  RunManifestFields out;
  if (const auto s = json.find("status"); s != json.end() && s->is_string()) out.status = s->get<std::string>();
  if (const auto r = json.find("recording"); r != json.end() && r->is_object()) {
    if (const auto c = r->find("complete"); c != r->end() && c->is_boolean()) out.complete = c->get<bool>();
    if (const auto f = r->find("file"); f != r->end() && f->is_string()) out.file = f->get<std::string>();
  }
  return out;
}

std::expected<report::RecordingRunExportEntry, Error> export_run(const fs::path& root, const std::string& id,
                                                                 const fs::path& staging_dir,
                                                                 const std::function<bool()>& stop) {
  std::error_code ec;
  // canonical follows links and needs an existing path, so a link out of the recordings tree shows
  // up as a foreign path in the next check.
  const fs::path run = fs::canonical(root / id, ec);
  if (ec) return fail(ec.message());
  // within also accepts the root itself, hence the separate comparison.
  if (!within(run, root) || run == root || !fs::is_directory(run, ec)) {
    return fail("recording path escapes the managed recordings directory");
  }
  const fs::path manifest = run / "manifest.json";
  // symlink_status does not follow a link, so a linked manifest is refused, even one that points
  // inside the run.
  if (!fs::is_regular_file(fs::symlink_status(manifest, ec))) return fail("recording manifest must be a regular file");
  const fs::path real_manifest = fs::canonical(manifest, ec);
  if (ec || !within(real_manifest, run)) return fail("recording manifest escapes its run directory");
  auto fields = read_manifest_fields(manifest, id);
  if (!fields) return std::unexpected(std::move(fields).error());

  std::optional<fs::path> artifact;
  if (fields->file) {
    // Checked before it is joined to run, because an absolute path would replace run altogether.
    if (auto valid = validate_recording_artifact_path(*fields->file); !valid) return std::unexpected(valid.error());
    // A dangling link counts as present here and is then refused when canonical fails below. A
    // missing file is an error only for a recording marked complete; otherwise the manifest goes
    // alone.
    if (fs::exists(fs::symlink_status(run / *fields->file, ec))) {
      artifact = run / *fields->file;
    } else if (fields->complete) {
      return fail("recording artifact " + *fields->file + " is missing although the manifest marks the recording " +
                  "complete (status=" + fields->status + ")");
    }
  }

  const fs::path dest = staging_dir / "recordings" / id;
  fs::create_directories(dest, ec);
  if (ec) return fail("failed to create " + dest.filename().string() + ": " + ec.message());
  report::RecordingRunExportEntry entry{.run_id = id, .status = fields->status, .complete = fields->complete,
                                        .files = {}};
  if (auto copied = copy_regular(manifest, dest / "manifest.json"); !copied) return std::unexpected(copied.error());
  entry.files.push_back("recordings/" + id + "/manifest.json");
  if (artifact) {
    const fs::path real = fs::canonical(*artifact, ec);
    // Unlike the manifest, the artifact may be a link, provided its target is a regular file
    // inside the run; the resolved path is what gets copied.
    if (ec || !within(real, run) || !fs::is_regular_file(real, ec)) {
      return fail("recording artifact escapes its run directory");
    }
    // The destination keeps the manifest's relative path, so data/a.bin needs its data directory
    // made first. The copy only creates new files, so an artifact named manifest.json fails here
    // instead of overwriting the manifest.
    const fs::path to = dest / *fields->file;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return fail("failed to create " + to.parent_path().filename().string() + ": " + ec.message());
    if (auto copied = copy_regular(real, to, stop); !copied) return std::unexpected(copied.error());
    entry.files.push_back("recordings/" + id + "/" + *fields->file);
  }
  return entry;
}

// The failure's text as the bundle carries it: the home directory as "~", then redacted with identifiers hashed.
report::ExportFailureEntry recording_export_failure(const std::string& id, const std::string& error) {
  std::string text = error;
  if (const auto home = infra::home_dir()) {
    const std::string h = home->string();
    // With home /home/u, "/home/u/x" becomes "~/x". An empty home is skipped because find would
    // match it at position 0 forever.
    for (std::size_t at; !h.empty() && (at = text.find(h)) != std::string::npos;) text.replace(at, h.size(), "~");
  }
  return {.stage = std::string(kStage), .path = id, .error = zarn::doctor::redact_text(text, true)};
}

}  // namespace

std::expected<void, Error> validate_recording_run_id(std::string_view id) {
  // all_of is true for an empty range, hence the separate test. With no dot or slash allowed, an
  // id is one path component and cannot be "..".
  const bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!ok) return fail("invalid recording ID: " + std::string(id));
  return {};
}

std::expected<void, Error> validate_recording_artifact_path(std::string_view path) {
  const fs::path p{std::string(path)};
  bool ok = !path.empty() && p.is_relative() && !p.has_root_name() && !p.has_root_directory();
  for (const fs::path& part : p) {
    const std::string s = part.string();
    // A trailing slash yields an empty last component, so "data/" is refused while "data/a.bin"
    // passes.
    if (s.empty() || s == "." || s == "..") ok = false;
  }
  if (!ok) return fail("invalid recording artifact path");
  return {};
}

RecordingsExportResult export_managed_recordings(const std::vector<std::string>& run_ids,
                                                 const fs::path& staging_dir, const std::function<bool()>& stop) {
  RecordingsExportResult result;
  if (run_ids.empty()) return result;
  // selected_runs counts the ids given, failed ones included: three ids with one refused give 3
  // selected and 2 exported.
  result.section = report::RecordingsExport{.redacted = false, .data_class = "raw_motion_and_control_data",
                                            .selected_runs = run_ids.size(), .exported_runs = 0,
                                            .exported_files = 0, .runs = {}};
  const auto fail_all = [&](const std::string& text) {
    for (const std::string& id : run_ids) result.failures.push_back(recording_export_failure(id, text));
    return result;
  };
  const auto config = infra::config_dir();
  if (!config) return fail_all("could not determine the recordings directory");
  std::error_code ec;
  const fs::path root = fs::canonical(*config / "recordings", ec);
  if (ec) return fail_all("failed to open recordings: " + ec.message());

  for (const std::string& id : run_ids) {
    // Runs not yet reached get neither a run nor a failure entry.
    if (stop && stop()) break;
    if (auto valid = validate_recording_run_id(id); !valid) {
      result.failures.push_back(recording_export_failure(id, valid.error().alternate()));
      continue;
    }
    auto exported = export_run(root, id, staging_dir, stop);
    if (!exported) {
      // Removes what a run copied before it failed, such as its manifest when the artifact copy
      // broke off.
      fs::remove_all(staging_dir / "recordings" / id, ec);
      result.failures.push_back(recording_export_failure(id, exported.error().alternate()));
      continue;
    }
    result.section->exported_runs += 1;
    result.section->exported_files += exported->files.size();
    result.section->runs.push_back(std::move(*exported));
  }
  return result;
}

}  // namespace zarn::cli::logs
