#pragma once
// The reports of `record list` and of a finished recording, and the progress lines of a running one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "console/output_mode.hpp"
#include "error/error.hpp"
#include "report/fields.hpp"

namespace zarn::cli::report {

// A device of a run manifest.
struct ManifestDevice {
  std::string sn = {};
  std::string device_type = {};
  std::optional<std::string> firmware_version = {};
  std::optional<std::string> handedness = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("sn", &ManifestDevice::sn), field("device_type", &ManifestDevice::device_type),
                           field("firmware_version", &ManifestDevice::firmware_version, OmitWhenAbsent),
                           field("handedness", &ManifestDevice::handedness, OmitWhenAbsent)};
  }
};

// A channel of a run manifest.
struct ManifestChannel {
  std::string name = {};
  std::string path = {};
  std::string source = {};
  std::string scope = {};
  std::uint16_t schema_id = 0;
  bool required = false;

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("name", &ManifestChannel::name),
                           field("path", &ManifestChannel::path),
                           field("source", &ManifestChannel::source),
                           field("scope", &ManifestChannel::scope),
                           field("schema_id", &ManifestChannel::schema_id, DefaultWhenMissing),
                           field("required", &ManifestChannel::required, DefaultWhenMissing)};
  }
};

// One recording run, from its manifest.
struct HistoryRow {
  std::string run_id = {};
  std::string preset = {};
  std::string started_at = {};  // RFC 3339 as the manifest holds it
  std::optional<double> duration_s = {};
  std::optional<std::uint64_t> size_bytes = {};
  std::string status = {};
  std::string path = {};
  std::vector<ManifestDevice> devices = {};
  std::vector<ManifestChannel> channels = {};
  std::vector<std::string> failures = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("run_id", &HistoryRow::run_id),
                           field("preset", &HistoryRow::preset),
                           field("started_at", &HistoryRow::started_at),
                           field("duration_s", &HistoryRow::duration_s, NullWhenAbsent),
                           field("size_bytes", &HistoryRow::size_bytes, NullWhenAbsent),
                           field("status", &HistoryRow::status),
                           field("path", &HistoryRow::path),
                           field("devices", &HistoryRow::devices),
                           field("channels", &HistoryRow::channels),
                           field("failures", &HistoryRow::failures)};
  }
};

// Printed by `record list`.
struct HistoryReport {
  std::vector<HistoryRow> recordings = {};
  std::vector<std::string> failures = {};  // one per run directory with an unreadable manifest

  static constexpr auto fields() {
    return core::FieldList{field("recordings", &HistoryReport::recordings),
                           field("failures", &HistoryReport::failures)};
  }
};

// Printed when a recording ends.
struct RecordingReport {
  std::string status = {};  // "completed", "partial" or "failed" at the end
  double duration_s = 0;
  std::uint64_t size_bytes = 0;
  std::string output_path = {};  // the capture file
  std::vector<std::string> warnings = {};  // why a run is not completed; a script reads them too

  static constexpr auto fields() {
    return core::FieldList{constant("event", "stopped"),
                           field("status", &RecordingReport::status),
                           field("duration_s", &RecordingReport::duration_s),
                           field("size_bytes", &RecordingReport::size_bytes),
                           field("output_path", &RecordingReport::output_path),
                           field("warnings", &RecordingReport::warnings)};
  }
};

// One progress line of a running recording (JSON Lines mode only).
struct ProgressEvent {
  std::string event;  // "started" once (with 0 and 0), then "progress"
  double duration_s = 0;
  std::uint64_t size_bytes = 0;
  std::uint64_t frames_dropped = 0;  // every frame the recorder has lost so far

  static constexpr auto fields() {
    return core::FieldList{field("event", &ProgressEvent::event), field("duration_s", &ProgressEvent::duration_s),
                           field("size_bytes", &ProgressEvent::size_bytes),
                           field("frames_dropped", &ProgressEvent::frames_dropped)};
  }
};

std::string human_text(const HistoryReport& report);
std::string human_text(const RecordingReport& report);

// One compact line on stdout in the JSON Lines mode; nothing in the other modes.
std::expected<void, Error> emit_progress(OutputMode mode, const ProgressEvent& event);

}  // namespace zarn::cli::report
