#pragma once
// A recording run's directory under ~/.zarn/recordings: its id, its lock, its manifest through the four steps of
// a run (created "preparing", started "recording", then the outcome written once), and the repair of runs whose
// process died before the capture was finished.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/record/manifest.hpp"
#include "error/error.hpp"
#include "format/format.hpp"
#include "zarn/recording/recorder.hpp"
#include "zarn/runtime/file_lock.hpp"

namespace zarn::cli::record {

// The wall clock, in the resolution of run ids and manifests.
format::Timestamp now_timestamp();

// ~/.zarn/recordings; "could not determine the Zarn data directory" without a home directory.
std::expected<std::filesystem::path, Error> recordings_root();

// "rec_{local %Y%m%d_%H%M%S}_{pid}_{counter:02}"; the counter is process-wide, from 0.
std::string make_run_id(format::Timestamp now, long pid, std::uint32_t counter);
std::string next_run_id();

// An open run: its manifest as last written, and the held lock (released when this goes).
class RecordingRun {
 public:
  RecordingRun(RecordingManifest manifest, std::filesystem::path dir, rt::FileLock lock);
  RecordingRun(RecordingRun&& o) noexcept = default;
  RecordingRun& operator=(RecordingRun&&) = delete;

  RecordingManifest manifest;
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path manifest_path() const { return dir_ / "manifest.json"; }

 private:
  std::filesystem::path dir_;
  rt::FileLock lock_;
};

std::expected<RecordingRun, Error> create_recording_run(const std::string& preset, std::vector<ManifestDevice> devices,
                                                        std::vector<ManifestChannel> channels,
                                                        std::optional<std::string> user_name);
// Replaces manifest.json with the run's manifest: a new file in a temporary directory of the run, synced, renamed
// over it, the run directory synced. A reader sees the old manifest or the new one.
std::expected<void, Error> write_recording_manifest(const RecordingRun& run);
std::expected<void, Error> mark_recording_started(RecordingRun& run);
std::filesystem::path recording_file_path(const RecordingRun& run);

// The operator's second Ctrl+C: the recorder was not waited for.
struct ForcedExit {};
using FinishResult = std::variant<ForcedExit, recording::StopResult>;

struct RecordingOutcome {
  std::optional<recording::RecordingSummary> summary;
  bool finalized = false;
  bool forced_exit = false;
  RecordingStatus status = RecordingStatus::Failed;
  StopReason stop_reason = StopReason::FinalizeFailed;
};
// Appends what went wrong to `failures`: lost frames, a full disk, a failed channel and no frames at all make a
// run partial; an unfinished file makes it failed.
RecordingOutcome classify_recording_outcome(const FinishResult& result, StopReason reason, bool partial,
                                            std::vector<std::string>& failures);

enum class ArtifactState : std::uint8_t { Summary, Finalized, Unfinalized };
ArtifactState artifact_state(const RecordingOutcome& outcome);

std::expected<void, Error> finish_recording_run(RecordingRun& run, RecordingStatus status, StopReason reason,
                                                ArtifactState artifact,
                                                const std::optional<recording::RecordingSummary>& summary,
                                                std::vector<std::string> failures);

// Repairs the runs left unfinished by a process that died (status "preparing" or "recording", or stop reason
// "forced", and a lock nobody holds): their capture is recovered up to its last whole chunk and their manifest
// says so. A run already repaired, or locked, is left alone.
struct RecoveredRun {
  std::string run_id;
  std::uint64_t frames = 0;  // what its capture still holds
};
struct RecoveryPass {
  std::vector<RecoveredRun> recovered;
  std::vector<std::string> problems;  // the texts of runs that could not be repaired
};
RecoveryPass recover_unfinished_runs();

}  // namespace zarn::cli::record
