/*
 * Takes a recording run from a fresh, locked directory to a finished or repaired manifest. A run
 * is created with its lock held before its first manifest is written, then marked as recording,
 * and at the end the recorder's result is classified and stored as the outcome. Each of these
 * steps changes the manifest in memory first and then replaces the whole file. The recovery pass
 * walks the same directories and takes a run's lock before it changes anything there, which keeps
 * it away from runs that another process still owns.
 */
#include "commands/record/run_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>

#include "build_info.hpp"
#include "infra/home.hpp"
#include "zarn/recording/mcap/recover.hpp"

namespace zarn::cli::record {
namespace {

namespace fs = std::filesystem;

// Atomic, so threads asking for an id at once get different numbers. Other processes count on
// their own, which is why the id carries the pid too.
std::atomic<std::uint32_t> g_run_counter{0};

Error io_error(int err) { return Error(std::error_code(err, std::generic_category()).message()); }

// One write may take only part of the text, so the loop goes on from `done`: when 60 of 100 bytes
// were taken, the next call starts at offset 60 with 40 left. A call interrupted by a signal is
// repeated. On false, errno still holds the cause, and the caller reads it.
bool run_dir_write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Syncing a file does not cover its name in the directory. Without this step a power cut could
// undo a rename that had already succeeded.
bool sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The manifest written through a temporary directory of the run: `errno` of the step that failed, or 0.
int replace_manifest(const fs::path& dir, const std::string& text) {
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards. Being inside
  // the run directory keeps the later rename within one file system, where it is atomic.
  std::string pattern = (dir / ".manifest-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return errno;
  const fs::path tmp_dir = pattern;
  const fs::path tmp = tmp_dir / "manifest.json";
  int err = 0;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    err = errno;
  } else {
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name on an empty or half-written file.
    if (!run_dir_write_all(fd, text) || ::fsync(fd) != 0) err = errno;
    // Closing can still report a failed write, but an earlier error is the one worth keeping.
    if (::close(fd) != 0 && err == 0) err = errno;
  }
  if (err == 0 && ::rename(tmp.c_str(), (dir / "manifest.json").c_str()) != 0) err = errno;
  // The rename has already happened here, so a failure means the new manifest is visible but may
  // not survive a crash.
  if (err == 0 && !sync_dir(dir)) err = errno;
  // Cleanup runs after success and failure alike. Its separate error code keeps it from throwing
  // or replacing `err`.
  std::error_code ec;
  fs::remove_all(tmp_dir, ec);
  return err;
}

std::optional<std::uint64_t> size_on_disk(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

// Causes with a count of zero are left out. Three frames lost to a full queue on topic a and two
// to source lag on b give "5 frames were lost while recording (a: 3 queue_full, b: 2 source_lag)".
std::string lost_frames_text(const recording::RecordingSummary& s) {
  std::string parts;
  const auto add = [&](const std::string& topic, std::uint64_t n, std::string_view cause) {
    if (n == 0) return;
    if (!parts.empty()) parts += ", ";
    parts += topic + ": " + std::to_string(n) + " " + std::string(cause);
  };
  for (const auto& f : s.frames) {
    add(f.topic, f.dropped.queue_full, "queue_full");
    add(f.topic, f.dropped.write_lost, "write_lost");
    add(f.topic, f.dropped.source_lag, "source_lag");
    add(f.topic, f.dropped.sequence_gap, "sequence_gap");
  }
  return std::to_string(s.dropped.total()) + " frames were lost while recording (" + parts + ")";
}

// What a summary adds to the failures; whether it makes the run partial.
bool note_summary(const recording::RecordingSummary& s, std::vector<std::string>& failures) {
  bool partial = false;
  if (s.storage_error) {
    failures.push_back("recording stopped early: " + *s.storage_error +
                       "; the capture holds the frames written before it");
    partial = true;
  }
  // Not an alternative to the storage error: one run can report both.
  if (s.dropped.total() > 0) {
    failures.push_back(lost_frames_text(s));
    partial = true;
  }
  return partial;
}

}  // namespace

format::Timestamp now_timestamp() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::expected<fs::path, Error> recordings_root() {
  auto dir = infra::config_dir();
  if (!dir) return std::unexpected(Error("could not determine the Zarn data directory"));
  return *dir / "recordings";
}

// The two digits are a minimum: pid 4242 with counter 7 ends in "_4242_07", and counter 123 is
// written in full. The buffer has room for the longest 64-bit pid and 32-bit counter.
std::string make_run_id(format::Timestamp at, long pid, std::uint32_t counter) {
  char tail[48];
  std::snprintf(tail, sizeof tail, "_%ld_%02u", pid, counter);
  return "rec_" + format::local_time_text(at, "%Y%m%d_%H%M%S") + tail;
}

std::string next_run_id() { return make_run_id(now_timestamp(), static_cast<long>(::getpid()), g_run_counter.fetch_add(1)); }

RecordingRun::RecordingRun(RecordingManifest m, fs::path dir, rt::FileLock lock)
    : manifest(std::move(m)), dir_(std::move(dir)), lock_(std::move(lock)) {}

std::expected<RecordingRun, Error> create_recording_run(const std::string& preset, std::vector<ManifestDevice> devices,
                                                        std::vector<ManifestChannel> channels,
                                                        std::optional<std::string> user_name) {
  auto root = recordings_root();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return std::unexpected(Error::caused_by("failed to create recordings directory " + root->string(), Error(ec.message())));
  const std::string id = next_run_id();
  const fs::path dir = *root / id;
  // Plain mkdir fails when the directory exists, so a repeated id ends in an error and never
  // reuses another run's files.
  if (::mkdir(dir.c_str(), 0777) != 0) {
    return std::unexpected(Error::caused_by("failed to create recording run " + id, io_error(errno)));
  }
  // Locked before the first manifest exists: a recovery pass that reads "preparing" then finds the
  // lock taken and leaves the run alone.
  auto lock = rt::FileLock::acquire(dir / "active.lock");
  if (!lock) return std::unexpected(Error(lock.error().message()));
  RecordingManifest m;
  m.run_id = id;
  m.preset = preset;
  m.status = RecordingStatus::Preparing;
  m.started_at = format::rfc3339_local(now_timestamp());
  m.cli_version = std::string(build_info().version);
  m.user_name = std::move(user_name);
  m.devices = std::move(devices);
  m.channels = std::move(channels);
  RecordingRun run(std::move(m), dir, std::move(*lock));
  if (auto ok = write_recording_manifest(run); !ok) return std::unexpected(ok.error());
  return run;
}

std::expected<void, Error> write_recording_manifest(const RecordingRun& run) {
  auto text = manifest_text(run.manifest);
  if (!text) return std::unexpected(Error("failed to write recording manifest: " + text.error()));
  if (const int err = replace_manifest(run.dir(), *text); err != 0) {
    return std::unexpected(Error("failed to write recording manifest: " + std::error_code(err, std::generic_category()).message()));
  }
  return {};
}

// The status in memory stays at recording even when the write fails.
std::expected<void, Error> mark_recording_started(RecordingRun& run) {
  run.manifest.status = RecordingStatus::Recording;
  return write_recording_manifest(run);
}

fs::path recording_file_path(const RecordingRun& run) { return run.dir() / "recording.mcap"; }

// The checks go from the least to the most complete result, and the first match decides. `reason`
// survives only when the recorder stopped without an error or a channel failure; otherwise the
// more specific cause replaces it.
RecordingOutcome classify_recording_outcome(const FinishResult& result, StopReason reason, bool partial,
                                            std::vector<std::string>& failures) {
  if (std::holds_alternative<ForcedExit>(result)) {
    failures.push_back("forced exit before the MCAP was finalized");
    return {std::nullopt, false, true, RecordingStatus::Partial, StopReason::Forced};
  }
  const auto& stopped = std::get<recording::StopResult>(result);
  if (!stopped) {
    const auto& e = stopped.error();
    // The file counts as finalized here although no summary came back, so artifact_state gives
    // Finalized and the size is later taken from the disk.
    if (e.kind == recording::RecordingErrorKind::ChannelRecorder) {
      failures.push_back("a channel task failed while recording: " + e.text);
      return {std::nullopt, true, false, RecordingStatus::Partial, StopReason::ChannelFailed};
    }
    failures.push_back("failed to finalize recording: " + e.to_string());
    return {std::nullopt, false, false, RecordingStatus::Failed, StopReason::FinalizeFailed};
  }
  const auto& summary = stopped->summary;
  if (stopped->channel_failure) {
    failures.push_back("a channel task failed while recording: " + stopped->channel_failure->text);
    note_summary(summary, failures);
    return {summary, true, false, RecordingStatus::Partial, StopReason::ChannelFailed};
  }
  // Called on its own line because it also appends the failure texts; inside `partial || lost` it
  // would be skipped whenever `partial` is already true.
  const bool lost = note_summary(summary, failures);
  // An empty capture is partial even without losses, but it keeps the caller's stop reason.
  if (summary.messages_written == 0) {
    failures.push_back("no frames were recorded");
    return {summary, true, false, RecordingStatus::Partial, reason};
  }
  return {summary, true, false, partial || lost ? RecordingStatus::Partial : RecordingStatus::Completed, reason};
}

ArtifactState artifact_state(const RecordingOutcome& o) {
  if (o.summary) return ArtifactState::Summary;
  return o.finalized ? ArtifactState::Finalized : ArtifactState::Unfinalized;
}

std::expected<void, Error> finish_recording_run(RecordingRun& run, RecordingStatus status, StopReason reason,
                                                ArtifactState artifact,
                                                const std::optional<recording::RecordingSummary>& summary,
                                                std::vector<std::string> failures) {
  auto& m = run.manifest;
  m.status = status;
  m.stop_reason = reason;
  m.ended_at = format::rfc3339_local(now_timestamp());
  m.failures = std::move(failures);
  // Only a summary supplies duration and frame count. Without one those fields keep their earlier
  // values, and the size is replaced only if the file can be measured.
  if (artifact == ArtifactState::Summary && summary) {
    m.recording.complete = true;
    m.recording.duration_s = summary->duration_s;
    m.recording.size_bytes = summary->size_bytes;
    m.recording.total_frames = summary->messages_written;
  } else {
    m.recording.complete = artifact != ArtifactState::Unfinalized;
    if (auto n = size_on_disk(recording_file_path(run))) m.recording.size_bytes = *n;
  }
  return write_recording_manifest(run);
}

RecoveryPass recover_unfinished_runs() {
  RecoveryPass pass;
  auto& problems = pass.problems;
  auto root = recordings_root();
  std::error_code ec;
  // No recordings directory means nothing to repair, so the empty pass is not a problem to report.
  if (!root || !fs::is_directory(*root, ec)) return pass;
  for (const auto& entry : fs::directory_iterator(*root, ec)) {
    std::error_code e;
    if (!entry.is_directory(e)) continue;
    const fs::path dir = entry.path();
    std::string text;
    {
      std::FILE* f = std::fopen((dir / "manifest.json").c_str(), "rb");
      if (f == nullptr) continue;
      char buf[8192];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) != 0;) text.append(buf, n);
      std::fclose(f);
    }
    // A directory whose manifest is absent or cannot be parsed is skipped silently, since nothing
    // tells what state its run was in.
    auto m = read_recording_manifest(text);
    if (!m) continue;
    // Both flags are taken before the manifest is moved into `run`; `interrupted` is needed again
    // after the repair.
    const bool interrupted = m->status == RecordingStatus::Preparing || m->status == RecordingStatus::Recording;
    const bool forced = m->stop_reason == StopReason::Forced;
    if (!interrupted && !forced) continue;
    // The lock is held for the whole repair: a listing meanwhile shows the run as recording.
    auto lock = rt::FileLock::acquire(dir / "active.lock", {.wait = false});
    if (!lock) continue;  // a live process owns it, or the lock cannot be had at all
    RecordingRun run(std::move(*m), dir, std::move(*lock));
    auto report = recording::mcap::recover(recording_file_path(run));
    if (!report) {
      const std::string failure = "failed to recover " + recording_file_path(run).string() + ": " + report.error().message();
      auto& failures = run.manifest.failures;
      // A run that cannot be recovered is tried again on each pass. Finding the same text in its
      // manifest keeps the failure from being added and reported twice.
      if (std::find(failures.begin(), failures.end(), failure) != failures.end()) continue;
      failures.push_back(failure);
      if (auto ok = write_recording_manifest(run); !ok) problems.push_back(ok.error().message());
      problems.push_back(failure);
      continue;
    }
    // Nothing was repaired, so the manifest is left as it stands. This also stops a forced run,
    // whose stop reason is kept, from being reported as recovered again.
    if (report->already_finished) continue;
    // The counts are kept per id: 120 and 80 messages make 200 frames.
    std::uint64_t frames = 0;
    for (const auto& [id, n] : report->messages_kept) frames += n;
    auto& r = run.manifest;
    // A forced run already has its outcome, so its status and stop reason stay; only a run that
    // never got one is marked here.
    if (interrupted) {
      r.status = RecordingStatus::Partial;
      r.stop_reason = StopReason::Aborted;
    }
    r.recording.complete = false;
    r.recording.size_bytes = size_on_disk(recording_file_path(run));
    r.recording.total_frames = frames;
    // Zero means there is no log time to use, and the end time is left alone rather than set to
    // the epoch.
    if (report->last_log_time != 0) {
      r.ended_at = format::rfc3339_local(format::Timestamp(std::chrono::nanoseconds(report->last_log_time)));
    }
    r.failures.push_back("the recording process ended before the capture was finished; it was recovered up to its "
                         "last whole chunk (" + std::to_string(frames) + " frames)");
    if (auto ok = write_recording_manifest(run); !ok) {
      problems.push_back(ok.error().message());
      continue;
    }
    pass.recovered.push_back({r.run_id, frames});
  }
  return pass;
}

}  // namespace zarn::cli::record
