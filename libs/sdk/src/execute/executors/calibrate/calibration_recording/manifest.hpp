#pragma once
// manifest.json of a hand-model calibration run: what the run recorded and what a reader may trust it for. The
// support-bundle export reads it back, so its keys, their order and the value texts do not change.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "execute/executors/calibrate/calibration_recording/request.hpp"
#include "execute/executors/calibrate/calibration_recording/run_dir.hpp"

namespace zarn::sdk::calibration_recording {

// "recording", "success", "cancelled", "failed", "partial".
enum class CalibrationRunStatus : std::uint8_t { Recording = 0, Success = 1, Cancelled = 2, Failed = 3, Partial = 4 };
std::string_view calibration_run_status_label(CalibrationRunStatus status);

// The device family by type code: "unknown", "zarn_glove", "zarn_hand_2", "zarn_hand".
std::string_view device_type_label(DeviceType type);

struct DeviceManifest {
  std::string type = {};
  std::string sn = {};
  std::string handedness = {};
};

struct VersionManifest {
  std::string sdk = {};
  std::string gauge = {};
};

struct PrivacyManifest {
  bool redacted = false;
  std::string data_class = "raw_motion_data";
};

struct FullRecordingManifest {
  std::string file = "full.mcap";
  std::vector<std::string> topics = {};
  bool complete = true;
};

struct StepManifest {
  std::uint64_t index = 0;
  std::string pose_name = {};  // as the executor names the pose, not sanitized
  std::string started_at = {};
  std::string ended_at = {};
  std::string file = {};  // "steps/...", also when the file was not written
  std::uint32_t attempts = 0;
  std::uint64_t discarded_frames = 0;
  std::uint64_t effective_frames = 0;
  bool complete = false;
};

struct CalibrationOutputManifest {
  std::string urdf_sha256 = {};
};

struct CalibrationManifest {
  std::uint32_t schema_version = 2;
  std::string calibration_type = "hand_model";
  std::string run_id = {};
  RecordingSource source = RecordingSource::ZarnCli;
  CalibrationRunStatus status = CalibrationRunStatus::Recording;
  std::string started_at = {};
  std::optional<std::string> ended_at = {};  // no key while the run goes on
  std::string sdk_user_id = {};
  DeviceManifest device = {};
  VersionManifest versions = {};
  PrivacyManifest privacy = {};
  FullRecordingManifest full_recording = {};
  std::vector<StepManifest> steps = {};  // ascending by index, one per index
  std::optional<CalibrationOutputManifest> calibration_output = {};  // no key without a calibration result
  std::vector<std::string> warnings = {};
};

// The manifest of a run that has just started: status recording, the three topics, no steps.
CalibrationManifest initial_calibration_manifest(std::string run_id, std::string started_at,
                                                 const CalibrationRecordingRequest& request);

// Replaces the step of the same index, else inserts it in index order.
void upsert_step_manifest(CalibrationManifest& manifest, StepManifest step);

// Two-space indented JSON in the keys' fixed order and one line feed; a text that is not UTF-8 is a
// serialization error.
RunFileResult<std::string> calibration_manifest_text(const CalibrationManifest& manifest);

// Writes manifest.json in the run directory atomically (".manifest.json.<uuid>.tmp", mode 0600, synced, renamed
// over it, directory synced). On failure the previous manifest.json stays as it was and no temporary file is left.
RunFileResult<> publish_calibration_manifest(const CalibrationManifest& manifest, const std::filesystem::path& run_dir);

}  // namespace zarn::sdk::calibration_recording
