/*
 * Runs one calibration recording from start to end on the calling thread. Preparation creates the
 * run directory, the manifest, full.mcap and the device subscriptions, and its outcome goes out
 * through the shared reply. After the handover, a polling loop writes queued frames to full.mcap
 * and handles step and finalize controls, republishing the manifest after each. The manifest and
 * the subscriptions are shared with the other side under a mutex each, and the manifest is
 * published from a copy, outside its lock.
 */
#include "execute/executors/calibrate/calibration_recording/worker.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "zarn/client/manager/client_device.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"

namespace zarn::sdk::calibration_recording {
namespace {

namespace fs = std::filesystem;

// Caps the frames written in one pass, so that a waiting control is looked at again after at most
// this many.
constexpr int kFramesPerPass = 256;
constexpr auto kIdleSleep = std::chrono::milliseconds(2);


struct PreparedRun {
  fs::path dir;
  McapFile full;
};

class Worker {
 public:
  Worker(CalibrationRecordingRequest request, std::shared_ptr<RecordingShared> shared, RunIdSource ids)
      : request_(std::move(request)), shared_(std::move(shared)), ids_(std::move(ids)) {}

  void run() {
    auto prepared = prepare();
    if (!prepared) {
      release_subscriptions();
      record_preparation_failure(prepared.error());
      shared_->reply.set(std::unexpected(prepared.error()));
      return;
    }
    run_ = std::move(*prepared);
    shared_->reply.set({});
    // Only the alternative matters here, not the value of the bool; on any other one the run ends
    // with the manifest as preparation published it.
    if (!std::holds_alternative<bool>(shared_->handover.wait())) {
      release_subscriptions();
      return;
    }
    shared_->worker_recording.store(true);
    main_loop();
  }

 private:
  McapResult<> abandon_check() const {
    if (shared_->abandoned.load()) return std::unexpected(std::string("calibration recording preparation was abandoned"));
    return {};
  }

  McapResult<PreparedRun> prepare() {
    fs::path base;
    if (request_.base_dir) {
      base = *request_.base_dir;
    } else {
      auto found = default_recordings_dir();
      if (!found) return std::unexpected(found.error().message);
      base = std::move(*found);
    }
    if (auto ok = ensure_private_dir(base); !ok) return std::unexpected(ok.error().message);
    // Checked before a run directory is allocated, so a wrong handedness leaves no run behind.
    if (request_.handedness != "left" && request_.handedness != "right") {
      return std::unexpected(fmt::format("invalid calibration handedness {}", request_.handedness));
    }
    auto dir = allocate_run_directory(base, request_.source, request_.handedness, ids_);
    if (!dir) return std::unexpected(dir.error().message);
    // record_preparation_failure needs this path, because run_ is still empty when preparation
    // fails.
    run_dir_ = dir->path;
    {
      const std::lock_guard lock(shared_->manifest_mutex);
      shared_->manifest =
          initial_calibration_manifest(dir->run_id, rfc3339_utc_millis(ids_.now()), request_);
      // From here on a failure can be written into the manifest; earlier ones reach only the
      // reply.
      manifest_ready_ = true;
    }
    if (auto ok = ensure_private_dir(dir->path / "steps"); !ok) return std::unexpected(ok.error().message);
    if (auto ok = publish_calibration_manifest(manifest_copy(), dir->path); !ok) {
      return std::unexpected(ok.error().message);
    }
    if (auto ok = abandon_check(); !ok) return std::unexpected(ok.error());
    auto full = create_mcap_file(dir->path / "full.mcap", request_.device_name);
    if (!full) return std::unexpected(full.error());
    if (auto ok = write_mcap_metadata(*full, "calibration_recording",
                                      {{"run_id", dir->run_id},
                                       {"source", std::string(recording_source_label(request_.source))},
                                       {"handedness", request_.handedness},
                                       {"privacy", "raw_motion_data"}});
        !ok) {
      return std::unexpected(ok.error());
    }
    if (request_.device) {
      const auto& client = request_.device->client_device();
      // The serial number is compared before subscribing, so a mismatch ends preparation before
      // any transforms are requested. Without a device this whole part is skipped and the run has
      // no transform subscriptions.
      const std::string actual = client ? client->serial_number() : std::string();
      if (actual != request_.device_sn) {
        return std::unexpected(
            fmt::format("calibration recording target SN mismatch: expected {}, got {}", request_.device_sn, actual));
      }
      if (auto ok = abandon_check(); !ok) return std::unexpected(ok.error());
      for (TransformTopic topic : kTransformTopics) {
        subscribe(topic);
        if (auto ok = abandon_check(); !ok) return std::unexpected(ok.error());
      }
    }
    return PreparedRun{dir->path, std::move(*full)};
  }

  // This glove's own part of the merged topic; a failure leaves the run without it.
  void subscribe(TransformTopic topic) {
    auto sub = device_subscribe_contribution(*request_.device, transform_topic_name(topic));
    if (!sub) {
      shared_->warnings.warn_incomplete(fmt::format("failed to subscribe to target device /{}: {}",
                                                    transform_topic_name(topic), sub.error().to_string()));
      return;
    }
    // The lock is taken only after the subscribe call has returned, and the topic's number picks
    // the slot.
    const std::lock_guard lock(shared_->subscriptions_mutex);
    shared_->subscriptions[static_cast<std::size_t>(topic)].emplace(std::move(*sub));
  }

  // Subscriptions nobody will take are given back at once.
  void release_subscriptions() {
    const std::lock_guard lock(shared_->subscriptions_mutex);
    for (auto& sub : shared_->subscriptions) sub.reset();
  }

  CalibrationManifest manifest_copy() {
    const std::lock_guard lock(shared_->manifest_mutex);
    return shared_->manifest;
  }

  // A run whose directory exists says in its manifest why it holds nothing more.
  void record_preparation_failure(const std::string& error) {
    if (!manifest_ready_ || shared_->abandoned.load()) return;
    CalibrationManifest manifest;
    {
      const std::lock_guard lock(shared_->manifest_mutex);
      auto& m = shared_->manifest;
      m.status = CalibrationRunStatus::Partial;
      m.full_recording.complete = false;
      m.ended_at = rfc3339_utc_millis(ids_.now());
      m.warnings.push_back(error);
      manifest = m;
    }
    (void)publish_calibration_manifest(manifest, run_dir_);
  }

  // Each pass takes at most one control and then up to kFramesPerPass frames. Closed controls
  // alone do not end the loop: the remaining frames are still written, and it returns once the
  // frame queue is closed and empty too. Finalize also ends it, but finish drains the queued
  // frames first.
  void main_loop() {
    bool controls_open = true;
    while (true) {
      bool busy = false;
      if (controls_open) {
        if (auto control = shared_->controls.try_receive()) {
          busy = true;
          if (auto* step = std::get_if<StepCapture>(&control->item)) {
            write_step(*step);
          } else if (auto* finalize = std::get_if<RecordingControl::Finalize>(&control->item)) {
            finish(*finalize);
            return;
          } else {
            return;  // Shutdown: the manifest stays as last published
          }
        } else if (shared_->controls.closed_and_empty()) {
          controls_open = false;
        }
      }
      if (drain_frames(kFramesPerPass) > 0) busy = true;
      if (!controls_open && shared_->frames.closed_and_empty()) return;
      // Sleeps only after a pass that found neither a control nor a frame, which keeps an idle
      // worker from spinning.
      if (!busy) std::this_thread::sleep_for(kIdleSleep);
    }
  }

  // A negative limit means until the queue is empty. With 300 frames queued and a limit of 256,
  // one call takes 256 and the next takes 44, unless more arrive.
  int drain_frames(int limit) {
    int taken = 0;
    while (limit < 0 || taken < limit) {
      auto frame = shared_->frames.try_receive();
      if (!frame) break;
      write_full_mcap_frame(run_->full, *frame, shared_->warnings);
      ++taken;
    }
    return taken;
  }

  void write_step(const StepCapture& step) {
    StepManifest entry =
        write_calibration_step(run_->dir, request_.device_name, step, shared_->emf_times, ids_, shared_->warnings);
    CalibrationManifest manifest;
    {
      const std::lock_guard lock(shared_->manifest_mutex);
      upsert_step_manifest(shared_->manifest, std::move(entry));
      // Read after the step was written, so the warnings of this very step are in the list.
      shared_->manifest.warnings = shared_->warnings.list();
      shared_->manifest.full_recording.complete = !shared_->warnings.incomplete();
      manifest = shared_->manifest;
    }
    if (auto ok = publish_calibration_manifest(manifest, run_->dir); !ok) {
      shared_->warnings.warn(fmt::format("failed to publish calibration manifest after step: {}", ok.error().message));
    }
  }

  void finish(const RecordingControl::Finalize& request) {
    // Frames still queued must be written before the final metadata and the closing of full.mcap.
    drain_frames(-1);
    auto& warnings = shared_->warnings;
    if (auto ok = write_mcap_metadata(run_->full, "calibration_recording_final",
                                      {{"finalized_at", rfc3339_utc_millis(ids_.now())}});
        !ok) {
      warnings.warn_incomplete(fmt::format("failed to write full.mcap final metadata: {}", ok.error()));
    }
    McapResult<> finished = finish_mcap_file(run_->full);
    if (!finished) warnings.warn_incomplete(fmt::format("failed to finalize full.mcap: {}", finished.error()));
    CalibrationManifest manifest;
    {
      const std::lock_guard lock(shared_->manifest_mutex);
      auto& m = shared_->manifest;
      m.warnings = warnings.list();
      const bool steps_complete = std::ranges::all_of(m.steps, [](const StepManifest& s) { return s.complete; });
      m.status = request.status;
      // A requested Success survives only without warnings and with all steps complete; one
      // incomplete step among three makes it Partial. Other statuses stay as requested, and a run
      // with no steps counts as complete.
      if (m.status == CalibrationRunStatus::Success && (!m.warnings.empty() || !steps_complete)) {
        m.status = CalibrationRunStatus::Partial;
      }
      m.ended_at = rfc3339_utc_millis(ids_.now());
      m.full_recording.complete = !warnings.incomplete();
      m.calibration_output = request.output;
      manifest = m;
    }
    if (auto ok = publish_calibration_manifest(manifest, run_->dir); !ok) {
      warnings.warn(fmt::format("failed to publish final calibration manifest: {}", ok.error().message));
    }
    // The reply comes last, after the publishing attempt, and carries only the result of closing
    // full.mcap.
    if (request.reply) request.reply->set(std::move(finished));
  }

  CalibrationRecordingRequest request_;
  std::shared_ptr<RecordingShared> shared_;
  RunIdSource ids_;
  bool manifest_ready_ = false;
  fs::path run_dir_;
  // Set once preparation has succeeded; the loop and its helpers dereference it without a test.
  std::optional<PreparedRun> run_;
};

}  // namespace

void calibration_recording_run(CalibrationRecordingRequest request, std::shared_ptr<RecordingShared> shared,
                               RunIdSource ids) {
  // The temporary Worker is destroyed at the end of this statement, so what it owns is gone before
  // the worker is reported as ended.
  Worker(std::move(request), shared, std::move(ids)).run();
  end_recording_worker(*shared);
}

void end_recording_worker(RecordingShared& shared) {
  // Whoever still sends or waits learns that the worker is gone.
  shared.worker_ended.store(true);
  // The flag is set before the queues close, so a caller woken by a close already sees it.
  shared.frames.close();
  shared.controls.close();
  shared.reply.close();
}

}  // namespace zarn::sdk::calibration_recording
