#pragma once
// Managed recordings (the run directories `record` keeps in ~/.zarn/recordings) copied unchanged into a support
// bundle's staging directory as "recordings/<run id>/", each run checked before anything of it is copied.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "report/bundle.hpp"

namespace zarn::cli::logs {

struct RecordingsExportResult {
  std::optional<report::RecordingsExport> section;  // none when no run id was given
  std::vector<report::ExportFailureEntry> failures;  // stage "recording_export", path the run id
};

// Never fails as a whole: a run that cannot be exported is a failure entry and leaves nothing in the bundle.
// `stop` is asked between runs and between the slices of every copy: true ends the export early.
RecordingsExportResult export_managed_recordings(const std::vector<std::string>& run_ids,
                                                 const std::filesystem::path& staging_dir,
                                                 const std::function<bool()>& stop = {});

// Non-empty, ASCII letters, digits, "-" and "_" only; else "invalid recording ID: {}".
std::expected<void, Error> validate_recording_run_id(std::string_view id);
// Relative, every component a plain name; else "invalid recording artifact path".
std::expected<void, Error> validate_recording_artifact_path(std::string_view path);

}  // namespace zarn::cli::logs
