#pragma once
// The hand-model calibration runs of this host (~/.zarn/calibration/recordings/<run id>/) copied into a support
// bundle: each run's manifest checked, the runs of the export's date range selected, and each selected run's
// manifest and data files copied, every file kept inside its run's directory whatever the manifest says.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/bundle.hpp"

namespace zarn::cli::logs {

struct CalibrationExportResult {
  report::CalibrationRecordingsExport section;
  std::vector<report::ExportFailureEntry> failures;
};

// Nothing found: redacted false, data class "raw_motion_data", every count 0, no runs, no failures.
CalibrationExportResult empty_calibration_export();

// Never fails as a whole: every problem is a failure entry and the scan goes on. `from` and `to` are local dates,
// both included. `stop` is asked between runs and between the slices of every copy: true ends the export early
// (what it copied stays for the caller to remove).
CalibrationExportResult export_calibration_recordings(const std::filesystem::path& destination,
                                                      std::chrono::year_month_day from,
                                                      std::chrono::year_month_day to,
                                                      const std::function<bool()>& stop = {});

// A failure whose text names no path of this host in the clear: the file (when under the root) as
// "<calibration-recordings>/<relative path>", which is also the entry's path (null otherwise), the root as
// "<calibration-recordings>", HOME as "~", then the text redacted with identifiers hashed.
report::ExportFailureEntry calibration_failure_entry(std::string_view stage, std::string message,
                                                     const std::optional<std::filesystem::path>& file,
                                                     const std::filesystem::path& root);

}  // namespace zarn::cli::logs
