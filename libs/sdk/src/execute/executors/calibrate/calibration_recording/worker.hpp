#pragma once
// The recording's worker thread: it alone touches the run's files. It prepares the run directory, writes
// full.mcap from the frame queue and one file per step request, keeps manifest.json current and finishes
// everything on request.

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

namespace zarn::sdk::calibration_recording {

inline constexpr std::size_t kFrameQueueCapacity = 4096;
// The last place is kept for Finalize and Shutdown, so that a flood of steps cannot leave a run "recording".
inline constexpr std::size_t kControlQueueCapacity = 64;

using FinalizeReply = OneShot<McapResult<>>;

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
};

// The worker's whole life; returns when the run is finalized, shut down or failed.
void calibration_recording_run(CalibrationRecordingRequest request, std::shared_ptr<RecordingShared> shared,
                               RunIdSource ids);

}  // namespace zarn::sdk::calibration_recording
