#pragma once
// The executor's side of a calibration recording. It never blocks on disk: frames and steps are only tried into
// the worker's queues, and what cannot be recorded becomes a warning. The executor waits for the worker twice,
// polling: for the preparation at start and for the end of full.mcap at finalize.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "execute/executors/calibrate/calibration_recording/worker.hpp"
#include "zarn/runtime/cancel.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::sdk::calibration_recording {

// How long start and finalize wait for the worker.
inline constexpr auto kWorkerReplyLimit = std::chrono::milliseconds(5000);

struct RecordingStartError {
  std::string message;
  bool cancelled = false;  // the run was cancelled while the worker prepared
};

class CalibrationRecording {
 public:
  // Spawns the worker and waits for its preparation; an error text (the worker's, or "calibration recording
  // worker timed out after 5000 ms", ...) means the executor goes on without a recording.
  // The capture tasks of the device's transform topics run on `runtime` (none given: the calling thread's).
  static std::expected<std::unique_ptr<CalibrationRecording>, RecordingStartError> start(
      CalibrationRecordingRequest request, const rt::CancellationToken& cancel,
      RunIdSource ids = default_run_id_source(), rt::RuntimeHandle runtime = nullptr);
  // The same with another worker body, which must end through end_recording_worker.
  using WorkerBody = std::function<void(CalibrationRecordingRequest, std::shared_ptr<RecordingShared>, RunIdSource)>;
  static std::expected<std::unique_ptr<CalibrationRecording>, RecordingStartError> start_with_worker(
      CalibrationRecordingRequest request, const rt::CancellationToken& cancel, RunIdSource ids,
      rt::RuntimeHandle runtime, WorkerBody worker);

  CalibrationRecording(const CalibrationRecording&) = delete;
  CalibrationRecording& operator=(const CalibrationRecording&) = delete;
  // Aborts the capture tasks and asks an unfinalized worker to shut down; a worker still busy is left to end on
  // its own.
  ~CalibrationRecording();

  void record_emf_frame(const core::schemas::EmfPoseArray& frame);
  // One message of the device's "tf" or "tf_static" topic, as a capture task takes it: buffered for the steps
  // and queued for full.mcap.
  void record_transform_message(TransformTopic topic, const core::schemas::FrameTransforms& message);
  // Stops the capture tasks and waits for them; their counts stay readable.
  asio::awaitable<void> stop_capture_tasks();
  std::uint64_t captured_messages(TransformTopic topic) const;
  void record_step(std::uint64_t index, const std::string& pose_name,
                   std::span<const core::schemas::EmfPoseArray> frames, std::uint32_t attempts,
                   std::uint64_t discarded_frames);
  // Ends the run with the requested status; the texts of what went wrong are also in the warnings.
  std::expected<void, std::string> finalize(CalibrationRunStatus status,
                                            std::optional<CalibrationOutputManifest> output = std::nullopt);
  std::vector<std::string> recording_warnings() const;
  // A warning of the executor's own, such as a topic that delivered nothing.
  void add_warning(std::string text);

 private:
  CalibrationRecording(std::shared_ptr<RecordingShared> shared, std::thread worker, RunIdSource ids);
  void spawn_capture_tasks(const rt::RuntimeHandle& runtime);

  std::shared_ptr<RecordingShared> shared_;
  std::thread worker_;
  RunIdSource ids_;
  rt::CancellationToken capture_stop_;
  std::vector<rt::JoinHandle<void>> captures_;
};

}  // namespace zarn::sdk::calibration_recording
