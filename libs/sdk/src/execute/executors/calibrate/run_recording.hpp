#pragma once
// The calibration run's recording as the executor uses it: started best effort before the collection, fed by it,
// and finished with the run's outcome. A run without a recording (it could not be prepared) does the same without
// one; nothing of the recording changes the run's result.
//
//   auto started = RunRecording::start(ctx.device, user_id, "left", source, ctx.cancel);
//   auto recording = co_await std::move(started);      // only a cancelled start is an error (0x4103)
//   request.recorder = recording->recorder();
//   auto finish = recording->finish(error_or_null, urdf_sha256);
//   co_await std::move(finish);

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "execute/executors/calibrate/calibration_recording/recording.hpp"
#include "execute/executors/calibrate/collector.hpp"

namespace zarn::sdk::calibrate {

class RunRecording {
 public:
  // Waits for the preparation on the blocking pool; every failure but a cancellation is logged and leaves the run
  // without a recording.
  static asio::awaitable<std::expected<RunRecording, SdkError>> start(const Device& device, std::string user_id,
                                                                      std::string hand_side,
                                                                      calibration_recording::RecordingSource source,
                                                                      const rt::CancellationToken& cancel);

  // What the collection hands its frames and steps to; null without a recording.
  const CollectionRecorder* recorder() const { return recording_ ? recorder_.get() : nullptr; }

  // Stops the transform captures, adds a warning for a topic that delivered nothing, finalizes with the run's
  // status (cancelled for 0x4103, failed for any other error, else success with the URDF's digest) and logs
  // every warning of the recording.
  asio::awaitable<void> finish(const SdkError* error, std::optional<std::string> urdf_sha256);

 private:
  explicit RunRecording(std::unique_ptr<calibration_recording::CalibrationRecording> recording);

  std::unique_ptr<calibration_recording::CalibrationRecording> recording_;
  std::unique_ptr<CollectionRecorder> recorder_;
};

}  // namespace zarn::sdk::calibrate
