#pragma once
// The manifest of a recording run (its manifest.json) and the manifest of a calibration run, each declared once
// by its fields(): the writer writes them in that order, the strict reader reads them back by the same list.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/fields.hpp"
#include "report/recording.hpp"

namespace zarn::cli::record {

using report::ManifestChannel;
using report::ManifestDevice;

enum class RecordingStatus : std::uint8_t { Preparing, Recording, Completed, Partial, Failed };
// "preparing", "recording", "completed", "partial", "failed"
std::string_view to_string(RecordingStatus s);
bool from_text(std::string_view text, RecordingStatus& out);

enum class StopReason : std::uint8_t { User, TeleopEnded, ChannelFailed, FinalizeFailed, StartupFailed, Forced, Aborted };
// "user", "teleop_ended", "channel_failed", "finalize_failed", "startup_failed", "forced", "aborted"; reading also
// takes "teleop_disconnected" as teleop_ended.
std::string_view to_string(StopReason r);
bool from_text(std::string_view text, StopReason& out);

struct RecordingArtifact {
  std::string file = "recording.mcap";
  bool complete = false;
  std::string compression = "lz4";
  std::optional<double> duration_s = {};
  std::optional<std::uint64_t> size_bytes = {};
  std::optional<std::uint64_t> total_frames = {};

  static constexpr auto fields() {
    using enum report::Rule;
    using report::field;
    return core::FieldList{field("file", &RecordingArtifact::file),
                           field("complete", &RecordingArtifact::complete, DefaultWhenMissing),
                           field("compression", &RecordingArtifact::compression),
                           field("duration_s", &RecordingArtifact::duration_s, OmitWhenAbsent),
                           field("size_bytes", &RecordingArtifact::size_bytes, OmitWhenAbsent),
                           field("total_frames", &RecordingArtifact::total_frames, OmitWhenAbsent)};
  }
};

struct PrivacyInfo {
  bool redacted = false;
  std::string data_class = "raw_motion_and_control_data";

  static constexpr auto fields() {
    using enum report::Rule;
    using report::field;
    return core::FieldList{field("redacted", &PrivacyInfo::redacted, DefaultWhenMissing),
                           field("data_class", &PrivacyInfo::data_class)};
  }
};

struct RecordingManifest {
  std::uint32_t schema_version = 1;
  std::string run_id = {};
  std::string preset = {};
  RecordingStatus status = RecordingStatus::Preparing;
  std::string started_at = {};
  std::optional<std::string> ended_at = {};
  std::string cli_version = {};
  std::optional<std::string> user_name = {};
  std::vector<ManifestDevice> devices = {};
  std::vector<ManifestChannel> channels = {};
  RecordingArtifact recording = {};
  std::optional<StopReason> stop_reason = {};
  PrivacyInfo privacy = {};
  std::vector<std::string> failures = {};

  static constexpr auto fields() {
    using enum report::Rule;
    using report::field;
    using M = RecordingManifest;
    return core::FieldList{field("schema_version", &M::schema_version),
                           field("run_id", &M::run_id),
                           field("preset", &M::preset),
                           field("status", &M::status),
                           field("started_at", &M::started_at),
                           field("ended_at", &M::ended_at, OmitWhenAbsent),
                           field("cli_version", &M::cli_version),
                           field("user_name", &M::user_name, OmitWhenAbsent),
                           field("devices", &M::devices),
                           field("channels", &M::channels),
                           field("recording", &M::recording),
                           field("stop_reason", &M::stop_reason, OmitWhenAbsent),
                           field("privacy", &M::privacy),
                           field("failures", &M::failures)};
  }
};

// Two-space indented JSON and a newline, as manifest.json holds it.
std::expected<std::string, std::string> manifest_text(const RecordingManifest& m);
// The strict reading: an unknown status or stop reason, a missing required key or a repeated key is an error
// that names it.
std::expected<RecordingManifest, std::string> read_recording_manifest(std::string_view text);

// ---- a calibration run's manifest, as the support-bundle export reads it ----

struct RunPrivacy {
  bool redacted = false;
  std::string data_class = {};
  static constexpr auto fields() {
    using enum report::Rule;
    using report::field;
    return core::FieldList{field("redacted", &RunPrivacy::redacted, DefaultWhenMissing),
                           field("data_class", &RunPrivacy::data_class)};
  }
};
struct FullRecording {
  std::string file = {};
  static constexpr auto fields() { return core::FieldList{report::field("file", &FullRecording::file)}; }
};
struct RunStep {
  std::string file = {};
  bool complete = false;
  static constexpr auto fields() {
    using enum report::Rule;
    using report::field;
    return core::FieldList{field("file", &RunStep::file), field("complete", &RunStep::complete, DefaultWhenMissing)};
  }
};
struct RunManifest {
  std::uint32_t schema_version = 0;
  std::string calibration_type = {};
  std::string run_id = {};
  std::string source = {};
  std::string status = {};  // any text
  std::string started_at = {};
  std::optional<std::string> ended_at = {};
  RunPrivacy privacy = {};
  FullRecording full_recording = {};
  std::vector<RunStep> steps = {};
  static constexpr auto fields() {
    using enum report::Rule;
    using report::field;
    using M = RunManifest;
    return core::FieldList{field("schema_version", &M::schema_version),
                           field("calibration_type", &M::calibration_type),
                           field("run_id", &M::run_id),
                           field("source", &M::source),
                           field("status", &M::status),
                           field("started_at", &M::started_at),
                           field("ended_at", &M::ended_at, OmitWhenAbsent),
                           field("privacy", &M::privacy),
                           field("full_recording", &M::full_recording),
                           field("steps", &M::steps, DefaultWhenMissing)};
  }
};

std::expected<RunManifest, std::string> read_run_manifest(std::string_view text);

}  // namespace zarn::cli::record
