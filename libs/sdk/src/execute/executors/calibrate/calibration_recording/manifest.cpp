/*
 * Builds the manifest of a calibration run, keeps its steps in index order and writes it as JSON
 * into the run directory. initial_calibration_manifest fills in what is known at the start, and
 * upsert_step_manifest adds or replaces steps. Each publish serializes the whole manifest and
 * replaces the file, so it needs no earlier publish to build on. Failures come back as
 * RunFileError values whose kind tells bad input, serialization and file errors apart.
 */
#include "execute/executors/calibrate/calibration_recording/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <zarn/nlohmann_json.hpp>

#include "log/atomic_file.hpp"
#include "zarn/gauge/version.hpp"
#include "zarn/sdk/telemetry/config.hpp"

namespace zarn::sdk::calibration_recording {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kManifestFile = "manifest.json";
// Octal: read and write for the owner, nothing for group or others.
constexpr mode_t kRunFileMode = 0600;

// Trailing slashes are dropped so the joined topic has no doubled one: "glove/" gives
// "/glove/emf_poses".
std::string emf_topic(std::string_view device_name) {
  while (device_name.ends_with('/')) device_name.remove_suffix(1);
  return fmt::format("/{}/emf_poses", device_name);
}

Json to_json(const StepManifest& s) {
  return Json{{"index", s.index},
              {"pose_name", s.pose_name},
              {"started_at", s.started_at},
              {"ended_at", s.ended_at},
              {"file", s.file},
              {"attempts", s.attempts},
              {"discarded_frames", s.discarded_frames},
              {"effective_frames", s.effective_frames},
              {"complete", s.complete}};
}

// The JSON type keeps insertion order, so the order of these statements is the order of the keys
// in the file.
Json to_json(const CalibrationManifest& m) {
  Json j;
  j["schema_version"] = m.schema_version;
  j["calibration_type"] = m.calibration_type;
  j["run_id"] = m.run_id;
  j["source"] = recording_source_label(m.source);
  j["status"] = calibration_run_status_label(m.status);
  j["started_at"] = m.started_at;
  // The key is left out, not written as null, while the run has no end time; calibration_output
  // below works the same way.
  if (m.ended_at) j["ended_at"] = *m.ended_at;
  j["sdk_user_id"] = m.sdk_user_id;
  j["device"] = Json{{"type", m.device.type}, {"sn", m.device.sn}, {"handedness", m.device.handedness}};
  j["versions"] = Json{{"sdk", m.versions.sdk}, {"gauge", m.versions.gauge}};
  j["privacy"] = Json{{"redacted", m.privacy.redacted}, {"data_class", m.privacy.data_class}};
  j["full_recording"] = Json{{"file", m.full_recording.file},
                             {"topics", m.full_recording.topics},
                             {"complete", m.full_recording.complete}};
  // Made an array up front so that a run without steps writes [] and still has the key.
  j["steps"] = Json::array();
  for (const auto& step : m.steps) j["steps"].push_back(to_json(step));
  if (m.calibration_output) j["calibration_output"] = Json{{"urdf_sha256", m.calibration_output->urdf_sha256}};
  j["warnings"] = m.warnings;
  return j;
}

}  // namespace

// These labels are written into the manifest, so changing one changes the file format for its
// readers.
std::string_view calibration_run_status_label(CalibrationRunStatus status) {
  switch (status) {
    case CalibrationRunStatus::Recording: return "recording";
    case CalibrationRunStatus::Success: return "success";
    case CalibrationRunStatus::Cancelled: return "cancelled";
    case CalibrationRunStatus::Failed: return "failed";
    case CalibrationRunStatus::Partial: return "partial";
  }
  // Reached just for a value outside the enumerators. With no default case, compilers can warn
  // when a new enumerator is left out above.
  return "partial";
}

std::string_view device_type_label(DeviceType type) {
  switch (type) {
    case kDeviceGlove: return "zarn_glove";
    case kDeviceZh2: return "zarn_hand_2";
    case kDeviceZh1: return "zarn_hand";
    default: return "unknown";
  }
}

// Status, end time, steps and warnings keep the defaults of CalibrationManifest; the caller
// updates them as the run goes on.
CalibrationManifest initial_calibration_manifest(std::string run_id, std::string started_at,
                                                 const CalibrationRecordingRequest& request) {
  CalibrationManifest m;
  m.run_id = std::move(run_id);
  m.source = request.source;
  m.started_at = std::move(started_at);
  m.sdk_user_id = request.sdk_user_id;
  m.device = {std::string(device_type_label(request.device_type)), request.device_sn, request.handedness};
  m.versions = {std::string(telemetry::kSdkVersion), std::string(gauge::kGaugeVersion)};
  m.full_recording.topics = {emf_topic(request.device_name), "/tf", "/tf_static"};
  return m;
}

// Needs steps sorted by index and keeps them so, with one entry per index. With steps 0 and 2
// present, index 1 is inserted between them, while a second index 2 replaces the entry already
// there.
void upsert_step_manifest(CalibrationManifest& manifest, StepManifest step) {
  auto& steps = manifest.steps;
  const auto at = std::lower_bound(steps.begin(), steps.end(), step.index,
                                   [](const StepManifest& s, std::uint64_t index) { return s.index < index; });
  if (at != steps.end() && at->index == step.index) *at = std::move(step);
  else steps.insert(at, std::move(step));
}

RunFileResult<std::string> calibration_manifest_text(const CalibrationManifest& manifest) {
  try {
    // dump throws on strings that are not valid UTF-8, as its default error handler is strict; the
    // catch turns that into an error value.
    return to_json(manifest).dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(RunFileError{RunFileError::Kind::Serialization,
                                        fmt::format("failed to serialize calibration manifest: {}", e.what())});
  }
}

RunFileResult<> publish_calibration_manifest(const CalibrationManifest& manifest, const std::filesystem::path& run_dir) {
  const auto target = run_dir / kManifestFile;
  // An empty run_dir would put the file in the current working directory, so it is refused.
  if (run_dir.empty()) {
    return std::unexpected(RunFileError{RunFileError::Kind::InvalidInput,
                                        fmt::format("{} has no parent directory", target.string())});
  }
  // The text is complete before the file is touched, so a serialization error leaves an earlier
  // manifest as it was.
  auto text = calibration_manifest_text(manifest);
  if (!text) return std::unexpected(std::move(text.error()));
  auto written = log::replace_file_atomically(target, *text, {.mode = kRunFileMode, .report_directory_sync = true});
  if (!written) {
    return std::unexpected(RunFileError{RunFileError::Kind::Io, written.error().message("calibration manifest", target)});
  }
  return {};
}

}  // namespace zarn::sdk::calibration_recording
