#pragma once
// The recording's worker thread: it alone touches the run's files. It prepares the run directory, writes
// full.mcap from the frame queue and one file per step request, keeps manifest.json current and finishes
// everything on request.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "execute/executors/calibrate/calibration_recording/channels.hpp"
#include "execute/executors/calibrate/calibration_recording/manifest.hpp"
#include "execute/executors/calibrate/calibration_recording/mcap_file.hpp"
#include "execute/executors/calibrate/calibration_recording/step_file.hpp"
#include "execute/executors/calibrate/calibration_recording/transform_buffers.hpp"
#include "execute/executors/calibrate/calibration_recording/warnings.hpp"
#include "zarn/sdk/subscription/subscription.hpp"

namespace zarn::sdk::calibration_recording {

inline constexpr std::size_t kFrameQueueCapacity = 4096;
// The last place is kept for Finalize and Shutdown, so that a flood of steps cannot leave a run "recording".
inline constexpr std::size_t kControlQueueCapacity = 64;

using FinalizeReply = OneShot<McapResult<>>;
using TransformSubscription = Subscription<core::schemas::FrameTransforms>;

struct RecordingControl {
  struct Finalize {
    CalibrationRunStatus status = CalibrationRunStatus::Success;
    std::optional<CalibrationOutputManifest> output;
    std::shared_ptr<FinalizeReply> reply;
  };
  struct Shutdown {};
  std::variant<StepCapture, Finalize, Shutdown> item;
};

// The worker's answer to the preparation: ready, or the error text.
using PreparationReply = OneShot<McapResult<>>;

// What the executor side, the capture tasks and the worker share.
struct RecordingShared {
  std::mutex manifest_mutex;
  CalibrationManifest manifest;
  RecordingWarnings warnings;
  std::mutex buffers_mutex;
  TransformBuffers buffers;
  EmfReceiveTimes emf_times;
  std::atomic<bool> abandoned{false};
  BoundedQueue<RecordingFrame> frames{kFrameQueueCapacity};
  BoundedQueue<RecordingControl> controls{kControlQueueCapacity, 1};
  PreparationReply reply;
  OneShot<bool> handover;  // the executor took over a ready reply
  std::atomic<bool> worker_ended{false};
  // Raised by the worker when the hand-over lets it record, so that the executor can tell a worker that took over
  // from one that ended instead.
  std::atomic<bool> worker_recording{false};
  // The device's transform subscriptions, by topic index: made by the preparation, taken by the executor with the
  // ready reply for its capture tasks.
  std::mutex subscriptions_mutex;
  std::array<std::optional<TransformSubscription>, 2> subscriptions;
  // Messages each capture received, by topic index.
  std::array<std::atomic<std::uint64_t>, 2> captured{};
};

// The worker's whole life; returns when the run is finalized, shut down or failed.
void calibration_recording_run(CalibrationRecordingRequest request, std::shared_ptr<RecordingShared> shared,
                               RunIdSource ids);
// How every worker ends: senders and waiters learn that it is gone.
void end_recording_worker(RecordingShared& shared);

}  // namespace zarn::sdk::calibration_recording
