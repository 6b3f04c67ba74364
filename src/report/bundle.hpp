/*
 * Models the manifest as plain structs, each with a compile-time `fields()` list that ties JSON
 * keys to members and, for optional members, names a rule for absence. `ExportManifest` is the
 * root: it holds `Collections`, whose optional sections in turn hold lists of per-file, per-device
 * or per-run entries. The structs only carry values, so whoever fills them must keep flags, counts
 * and lists consistent. A new member also needs an entry in its `fields()` list, at the place
 * where its key should appear.
 */
#pragma once
// The manifest of a support bundle (manifest.json) and its collection sections. Keys in the order written; a
// collection the bundle does not hold is left out of `collections`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/fields.hpp"

namespace zarn::cli::report {

// Year first and zero-padded, so comparing two of these texts also orders them as dates.
struct ExportDateRange {
  std::string from = {};  // local dates, "YYYY-MM-DD"
  std::string to = {};

  static constexpr auto fields() {
    return core::FieldList{field("from", &ExportDateRange::from), field("to", &ExportDateRange::to)};
  }
};

// A file of the bundle; `path` relative to its root, "/" separated.
struct ExportFileEntry {
  std::string path = {};
  std::string kind = {};  // "log" or "dump"
  std::uint64_t size_bytes = 0;

  static constexpr auto fields() {
    return core::FieldList{field("path", &ExportFileEntry::path), field("kind", &ExportFileEntry::kind),
                           field("size_bytes", &ExportFileEntry::size_bytes)};
  }
};

struct ExportFailureEntry {
  std::string stage = {};
  // Empty when the failure has no path to name; `stage` and `error` are plain strings and have no
  // absent state.
  std::optional<std::string> path = {};
  std::string error = {};

  static constexpr auto fields() {
    using enum Rule;
    // The absence rule here is `NullWhenAbsent`, unlike the sections of `Collections`, whose keys
    // are omitted.
    return core::FieldList{field("stage", &ExportFailureEntry::stage),
                           field("path", &ExportFailureEntry::path, NullWhenAbsent),
                           field("error", &ExportFailureEntry::error)};
  }
};

// The host snapshot and the doctor report: one file each.
struct RedactedFileExport {
  // A statement about the file, not a switch: setting it redacts nothing. It starts as false here
  // and in the other sections, so code that did redact has to set it. `HostSnapshotExport` and
  // `DiagnosisExport` are aliases of this one type, so a change to its fields alters both
  // sections, and overloads cannot tell them apart.
  bool redacted = false;
  std::string path = {};

  static constexpr auto fields() {
    return core::FieldList{field("redacted", &RedactedFileExport::redacted), field("path", &RedactedFileExport::path)};
  }
};
using HostSnapshotExport = RedactedFileExport;
using DiagnosisExport = RedactedFileExport;

struct TextAndDumpBinLogExport {
  bool redacted = false;
  // Independent of `files`: nothing here checks the flag against entries whose kind is "dump".
  bool include_dump_bin = false;
  std::vector<ExportFileEntry> files = {};

  static constexpr auto fields() {
    using R = TextAndDumpBinLogExport;
    return core::FieldList{field("redacted", &R::redacted), field("include_dump_bin", &R::include_dump_bin),
                           field("files", &R::files)};
  }
};

// Ties a device to its snapshot by path; the snapshot's content is not part of the manifest.
struct ExportDeviceSnapshot {
  std::string sn = {};
  std::string device_type = {};
  std::string path = {};

  static constexpr auto fields() {
    return core::FieldList{field("sn", &ExportDeviceSnapshot::sn),
                           field("device_type", &ExportDeviceSnapshot::device_type),
                           field("path", &ExportDeviceSnapshot::path)};
  }
};

struct DeviceSnapshotsExport {
  bool redacted = false;
  // An empty list in a section that is present differs from an absent section: the first still has
  // its `redacted` flag and its key in `collections`.
  std::vector<ExportDeviceSnapshot> devices = {};

  static constexpr auto fields() {
    return core::FieldList{field("redacted", &DeviceSnapshotsExport::redacted),
                           field("devices", &DeviceSnapshotsExport::devices)};
  }
};

struct ExportFlashLog {
  std::string sn = {};
  std::string path = {};

  static constexpr auto fields() {
    return core::FieldList{field("sn", &ExportFlashLog::sn), field("path", &ExportFlashLog::path)};
  }
};

struct FlashLogsExport {
  bool redacted = false;
  // Uses the key `devices` like the device snapshots, but these entries have no `device_type`, so
  // the two lists need separate handling.
  std::vector<ExportFlashLog> devices = {};

  static constexpr auto fields() {
    return core::FieldList{field("redacted", &FlashLogsExport::redacted), field("devices", &FlashLogsExport::devices)};
  }
};

struct CalibrationRunExportEntry {
  std::string run_id = {};
  std::string source = {};
  std::string status = {};
  std::string started_at = {};
  // A run without a recorded end leaves this empty, and the key stays under `NullWhenAbsent`.
  // `started_at` is not optional and would be an empty string if left unset.
  std::optional<std::string> ended_at = {};
  std::string time_basis = {};
  bool partial_snapshot = false;
  // Plain strings, without the kind and size that `ExportFileEntry` carries.
  std::vector<std::string> files = {};

  static constexpr auto fields() {
    using enum Rule;
    using R = CalibrationRunExportEntry;
    return core::FieldList{field("run_id", &R::run_id),         field("source", &R::source),
                           field("status", &R::status),         field("started_at", &R::started_at),
                           field("ended_at", &R::ended_at, NullWhenAbsent), field("time_basis", &R::time_basis),
                           field("partial_snapshot", &R::partial_snapshot), field("files", &R::files)};
  }
};

struct CalibrationRecordingsExport {
  bool redacted = false;
  std::string data_class = {};
  // The four counters are stored, not derived from `runs`. Code that adds or drops a run has to
  // update them itself, or the manifest contradicts its own list.
  std::uint64_t discovered_runs = 0;
  std::uint64_t selected_runs = 0;
  std::uint64_t exported_runs = 0;
  std::uint64_t exported_files = 0;
  std::vector<CalibrationRunExportEntry> runs = {};

  static constexpr auto fields() {
    using R = CalibrationRecordingsExport;
    return core::FieldList{field("redacted", &R::redacted),           field("data_class", &R::data_class),
                           field("discovered_runs", &R::discovered_runs), field("selected_runs", &R::selected_runs),
                           field("exported_runs", &R::exported_runs), field("exported_files", &R::exported_files),
                           field("runs", &R::runs)};
  }
};

struct RecordingRunExportEntry {
  std::string run_id = {};
  std::string status = {};
  // The default reads the opposite way to `partial_snapshot` in the calibration entry: an entry
  // left at its defaults counts as not complete here, but as not partial there.
  bool complete = false;
  std::vector<std::string> files = {};

  static constexpr auto fields() {
    using R = RecordingRunExportEntry;
    return core::FieldList{field("run_id", &R::run_id), field("status", &R::status),
                           field("complete", &R::complete), field("files", &R::files)};
  }
};

struct RecordingsExport {
  bool redacted = false;
  std::string data_class = {};
  // Unlike the calibration section there is no count of discovered runs, so the numbers begin with
  // the selection.
  std::uint64_t selected_runs = 0;
  std::uint64_t exported_runs = 0;
  std::uint64_t exported_files = 0;
  std::vector<RecordingRunExportEntry> runs = {};

  static constexpr auto fields() {
    using R = RecordingsExport;
    return core::FieldList{field("redacted", &R::redacted),           field("data_class", &R::data_class),
                           field("selected_runs", &R::selected_runs), field("exported_runs", &R::exported_runs),
                           field("exported_files", &R::exported_files), field("runs", &R::runs)};
  }
};

// An empty optional means the bundle does not hold that collection. A section has to be engaged
// even when it has nothing to list, if its key is to appear.
struct Collections {
  std::optional<HostSnapshotExport> host_snapshot = {};
  std::optional<DiagnosisExport> doctor_diagnosis = {};
  std::optional<TextAndDumpBinLogExport> text_and_dump_bin_log = {};
  std::optional<DeviceSnapshotsExport> device_snapshots = {};
  std::optional<FlashLogsExport> flash_logs = {};
  std::optional<CalibrationRecordingsExport> calibration_recordings = {};
  std::optional<RecordingsExport> recordings = {};

  static constexpr auto fields() {
    using enum Rule;
    using R = Collections;
    // The listing order, not the declaration order, is what sets the order of keys; here they
    // agree. An added collection needs `OmitWhenAbsent` too, to follow the same convention as its
    // neighbours.
    return core::FieldList{field("host_snapshot", &R::host_snapshot, OmitWhenAbsent),
                           field("doctor_diagnosis", &R::doctor_diagnosis, OmitWhenAbsent),
                           field("text_and_dump_bin_log", &R::text_and_dump_bin_log, OmitWhenAbsent),
                           field("device_snapshots", &R::device_snapshots, OmitWhenAbsent),
                           field("flash_logs", &R::flash_logs, OmitWhenAbsent),
                           field("calibration_recordings", &R::calibration_recordings, OmitWhenAbsent),
                           field("recordings", &R::recordings, OmitWhenAbsent)};
  }
};

// Reaches the manifest through the default of `schema_version`, so code that builds one need not
// set it.
inline constexpr std::uint32_t kExportManifestSchemaVersion = 3;

struct ExportManifest {
  std::uint32_t schema_version = kExportManifestSchemaVersion;
  std::string env_id = {};       // the first six characters of the machine id, or "unknown"
  // `%z` writes the offset without a colon, such as +0200, so a parser that insists on the RFC
  // 3339 form +02:00 will not accept it.
  std::string exported_at = {};  // local time, "%Y-%m-%dT%H:%M:%S%z"
  ExportDateRange date_range = {};
  std::vector<std::string> log_sources = {};  // the --source values read; empty without them
  // Starts with no section engaged; each one is added by assigning its optional.
  Collections collections = {};
  // Stands beside `collections` rather than inside a section, so a manifest can list failures
  // together with the collections that were exported.
  std::vector<ExportFailureEntry> failures = {};

  static constexpr auto fields() {
    using R = ExportManifest;
    return core::FieldList{field("schema_version", &R::schema_version), field("env_id", &R::env_id),
                           field("exported_at", &R::exported_at),       field("date_range", &R::date_range),
                           field("log_sources", &R::log_sources),       field("collections", &R::collections),
                           field("failures", &R::failures)};
  }
};

}  // namespace zarn::cli::report
