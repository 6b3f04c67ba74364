// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "execute/executors/calibrate/run_recording.hpp"

#include "execute/executors/calibrate/errors.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"

namespace zarn::sdk::calibrate {
namespace {

namespace cr = calibration_recording;
namespace log = rt::log;

// A warning and not an error, because the run goes on without its recording.
void log_unavailable(std::string_view why) {
  log::warn(kCalibrateTarget, "[calibrate] calibration recording is unavailable: {}", why);
}

// The status a run's outcome finalizes its recording with.
cr::CalibrationRunStatus recording_status_of(const SdkError* error) {
  // A null error means the run succeeded.
  if (!error) return cr::CalibrationRunStatus::Success;
  // The code is compared only under ExecuteError; the same number under another kind counts as
  // Failed.
  const bool cancelled = error->kind == SdkError::Kind::ExecuteError &&
                         error->code == static_cast<std::uint32_t>(CalibrateError::Cancelled);
  return cancelled ? cr::CalibrationRunStatus::Cancelled : cr::CalibrationRunStatus::Failed;
}

}  // namespace

// The recorder object is created even for a null recording, but its callbacks then stay empty and
// recorder() returns null.
RunRecording::RunRecording(std::unique_ptr<cr::CalibrationRecording> recording)
    : recording_(std::move(recording)), recorder_(std::make_unique<CollectionRecorder>()) {
  if (!recording_) return;
  // The callbacks hold the recording's own address and not `this`: start() moves the RunRecording
  // out, and the heap object stays where it is. They must not be called once the RunRecording that
  // owns it is gone.
  auto* r = recording_.get();
  recorder_->frame = [r](const core::schemas::EmfPoseArray& frame) { r->record_emf_frame(frame); };
  recorder_->step = [r](std::size_t index, std::string_view pose, std::span<const core::schemas::EmfPoseArray> frames,
                        std::uint32_t attempts, std::uint64_t discarded) {
    r->record_step(index, std::string(pose), frames, attempts, discarded);
  };
}

asio::awaitable<std::expected<RunRecording, SdkError>> RunRecording::start(const Device& device, std::string user_id,
                                                                           std::string hand_side,
                                                                           cr::RecordingSource source,
                                                                           const rt::CancellationToken& cancel) {
  const auto& client = device.client_device();
  // Without a connected client object the serial number is left empty, and the recording is still
  // attempted.
  cr::CalibrationRecordingRequest request{.sdk_user_id = std::move(user_id),
                                          .device_sn = client ? client->serial_number() : std::string(),
                                          .device_name = device.name(),
                                          .handedness = std::move(hand_side),
                                          .device = device,
                                          .base_dir = std::nullopt,
                                          .source = source,
                                          .device_type = device.type_code()};
  // The job runs on the blocking pool, so it owns the request and the token. The current runtime
  // is looked up here, in the calling coroutine, and passed along. The lambda is mutable because
  // it moves the request out.
  auto prepare = on_blocking_pool([request = std::move(request), cancel, runtime = rt::Runtime::current()]() mutable {
    return cr::CalibrationRecording::start(std::move(request), cancel, cr::default_run_id_source(), runtime);
  });
  auto started = co_await std::move(prepare);
  // The result has two layers: the outer one fails when the pool job itself gave no result, the
  // inner one when the recording could not start. Only after both tests may `**started` be read.
  if (!started) {
    log_unavailable(started.error().to_string());
    co_return RunRecording(nullptr);
  }
  if (!*started) {
    // The one failure passed to the caller, so that a cancelled start ends the run; the others
    // continue with a null recording.
    if (started->error().cancelled) co_return std::unexpected(calibration_cancelled());
    log_unavailable(started->error().message);
    co_return RunRecording(nullptr);
  }
  co_return RunRecording(std::move(**started));
}

asio::awaitable<void> RunRecording::finish(const SdkError* error, std::optional<std::string> urdf_sha256) {
  if (!recording_) co_return;
  // Captures stop before the message counts are read, so a message still arriving cannot
  // contradict the warnings below.
  auto stop = recording_->stop_capture_tasks();
  co_await std::move(stop);
  if (recording_->captured_messages(cr::TransformTopic::Tf) == 0) {
    recording_->add_warning("no /tf messages were captured during calibration");
  }
  if (recording_->captured_messages(cr::TransformTopic::TfStatic) == 0) {
    recording_->add_warning("no /tf_static snapshot was captured during calibration");
  }
  std::optional<cr::CalibrationOutputManifest> output;
  // A digest is recorded only for a run without an error. A successful run that has no digest is
  // finalized without an output manifest.
  if (!error && urdf_sha256) output = cr::CalibrationOutputManifest{std::move(*urdf_sha256)};
  // The status is computed before the job is queued, so the pool thread never touches the caller's
  // error pointer. The recording is passed as a raw pointer, so this object must stay alive until
  // the await below returns.
  auto finalize = on_blocking_pool([r = recording_.get(), status = recording_status_of(error), output] {
    return r->finalize(status, output);
  });
  auto finalized = co_await std::move(finalize);
  // A failed finalize is only logged, which keeps the run's own result unchanged.
  if (!finalized) log::warn(kCalibrateTarget, "[calibrate] calibration recording: {}", finalized.error().to_string());
  // Read after finalize, so the list covers the two topic warnings above and whatever else was
  // added by then.
  for (const auto& warning : recording_->recording_warnings()) {
    log::warn(kCalibrateTarget, "[calibrate] calibration recording: {}", warning);
  }
}

}  // namespace zarn::sdk::calibrate
