// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "execute/executors/calibrate/calibration_recording/recording.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include "execute/executors/calibrate/calibration_recording/capture_task.hpp"

namespace zarn::sdk::calibration_recording {
namespace {

// A reply is noticed about 5 ms late at worst, and a wait of 5000 ms makes at most some 1000
// polls.
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// OS thread names hold 15 bytes; logs carry the full name.
constexpr const char* kWorkerThreadName = "zarn-calib-prep";

std::string timed_out_text() {
  return fmt::format("calibration recording worker timed out after {} ms", kWorkerReplyLimit.count());
}
const char* const kStoppedText = "calibration recording worker stopped before replying";

std::uint64_t now_ns(const RunIdSource& ids) { return static_cast<std::uint64_t>(ids.now().time_since_epoch().count()); }

// Raises the abandon flag unless disarmed, so that a worker the executor no longer waits for writes nothing more.
class AbandonGuard {
 public:
  explicit AbandonGuard(RecordingShared& shared) : shared_(shared) {}
  ~AbandonGuard() {
    if (!armed_) return;
    // The flag goes up before the hand-over closes, so a worker that reacts to the close already
    // finds itself abandoned.
    shared_.abandoned.store(true);
    shared_.handover.close();
  }
  void disarm() { armed_ = false; }

 private:
  // Only a reference: the guard's scope must end before the owner lets go of the shared state.
  RecordingShared& shared_;
  bool armed_ = true;
};

enum class Waited { Ready, Closed, TimedOut, Cancelled };

// Polls until the reply comes, the worker is gone without one, the limit passes or the run is cancelled.
template <class T>
std::pair<Waited, std::optional<T>> poll_reply(const OneShot<T>& reply, const RecordingShared& shared,
                                               const rt::CancellationToken* cancel) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + kWorkerReplyLimit;
  while (true) {
    // Read before the poll, not after it. A worker may reply and end between two steps of this
    // loop; with the flag read last, such a reply would be missed and reported as Closed.
    const bool gone = shared.worker_ended.load();
    auto state = reply.poll();
    if (auto* value = std::get_if<T>(&state)) return {Waited::Ready, std::move(*value)};
    if (gone || std::holds_alternative<Closed>(state)) return {Waited::Closed, std::nullopt};
    // Tested after the reply, so an answer that is already there wins over a cancellation and over
    // the deadline.
    if (cancel && cancel->is_cancelled()) return {Waited::Cancelled, std::nullopt};
    if (std::chrono::steady_clock::now() >= deadline) return {Waited::TimedOut, std::nullopt};
    std::this_thread::sleep_for(kPollInterval);
  }
}

// After the hand-over: whether the worker went on to record rather than end. It says so at once; the limit only
// guards against a worker that does neither.
bool took_over(const RecordingShared& shared) {
  const auto deadline = std::chrono::steady_clock::now() + kWorkerReplyLimit;
  while (!shared.worker_recording.load()) {
    if (shared.worker_ended.load() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string send_error_text(SendError error) {
  return error == SendError::Full ? "calibration recording control queue is full"
                                  : "calibration recording writer is unavailable";
}

}  // namespace

std::expected<std::unique_ptr<CalibrationRecording>, RecordingStartError> CalibrationRecording::start(
    CalibrationRecordingRequest request, const rt::CancellationToken& cancel, RunIdSource ids,
    rt::RuntimeHandle runtime) {
  return start_with_worker(std::move(request), cancel, std::move(ids), std::move(runtime), calibration_recording_run);
}

// Runs in four stages: spawn the worker, wait for its preparation reply, confirm the hand-over,
// wait until it says that it records. Only then is the object built and the capture started. Each
// wait has its own 5000 ms limit, so a slow start can hold the caller for about 10 s.
std::expected<std::unique_ptr<CalibrationRecording>, RecordingStartError> CalibrationRecording::start_with_worker(
    CalibrationRecordingRequest request, const rt::CancellationToken& cancel, RunIdSource ids,
    rt::RuntimeHandle runtime, WorkerBody body) {
  // Looked up here because it means the calling thread's runtime. It can still be null, which
  // spawn_capture_tasks turns into a warning for each subscribed topic.
  if (!runtime) runtime = rt::Runtime::current();
  auto shared = std::make_shared<RecordingShared>();
  // The thread gets its own shared pointer and its own copy of ids. A worker that is detached
  // later therefore keeps the state alive after this function has returned.
  std::thread worker([request = std::move(request), shared, ids, body = std::move(body)]() mutable {
    ::pthread_setname_np(::pthread_self(), kWorkerThreadName);
    body(std::move(request), std::move(shared), std::move(ids));
  });
  std::optional<RecordingStartError> failed;
  {
    // Scoped so that the guard acts before the thread is dealt with below: each outcome but Ready
    // leaves it armed, and the closing brace abandons the worker.
    AbandonGuard guard(*shared);
    auto [waited, reply] = poll_reply(shared->reply, *shared, &cancel);
    switch (waited) {
      case Waited::Ready:
        shared->handover.set(true);
        guard.disarm();
        // Ready means only that a reply came. It may carry the error of a failed preparation,
        // which is passed on as the start error.
        if (!*reply) failed = RecordingStartError{reply->error()};
        break;
      case Waited::Closed: failed = RecordingStartError{kStoppedText}; break;
      case Waited::TimedOut: failed = RecordingStartError{timed_out_text()}; break;
      case Waited::Cancelled: failed = RecordingStartError{"calibration recording start was cancelled", true}; break;
    }
  }
  // Skipped once something has failed, since the worker would not take over and the wait could run
  // to its limit for nothing.
  if (!failed && !took_over(*shared)) {
    failed = RecordingStartError{"calibration recording worker stopped during handoff"};
    (void)shared->controls.try_send(RecordingControl{RecordingControl::Shutdown{}}, true);  // one still late
  }
  if (!failed) {
    auto recording = std::unique_ptr<CalibrationRecording>(
        new CalibrationRecording(std::move(shared), std::move(worker), std::move(ids)));
    recording->spawn_capture_tasks(runtime);
    return recording;
  }
  // Never joined on the caller's thread while it may still be busy: it ends on its own.
  if (shared->worker_ended.load()) {
    // A std::thread destroyed while joinable terminates the process, so each way out must move,
    // join or detach it. Here the worker has announced its end and the join is short.
    worker.join();
  } else {
    worker.detach();
  }
  return std::unexpected(std::move(*failed));
}

CalibrationRecording::CalibrationRecording(std::shared_ptr<RecordingShared> shared, std::thread worker, RunIdSource ids)
    : shared_(std::move(shared)), worker_(std::move(worker)), ids_(std::move(ids)) {}

void CalibrationRecording::spawn_capture_tasks(const rt::RuntimeHandle& runtime) {
  for (TransformTopic topic : kTransformTopics) {
    std::optional<TransformSubscription> sub;
    {
      const std::lock_guard lock(shared_->subscriptions_mutex);
      sub = std::move(shared_->subscriptions[static_cast<std::size_t>(topic)]);
      // A moved-from optional still counts as holding a value. Without the reset the slot would
      // look occupied by a subscription that has been taken.
      shared_->subscriptions[static_cast<std::size_t>(topic)].reset();
    }
    if (!sub) continue;
    if (!runtime) {
      // The subscription taken above is dropped at the end of this pass, so the topic is not
      // captured at all, but the recording goes on.
      shared_->warnings.warn_incomplete(
          fmt::format("/{} capture stopped: no asynchronous runtime to run it on", transform_topic_name(topic)));
      continue;
    }
    captures_.push_back(spawn_capture_task(runtime, shared_, ids_, std::move(*sub), topic, capture_stop_));
  }
}

asio::awaitable<void> CalibrationRecording::stop_capture_tasks() {
  // One token serves the tasks of both topics, so they wind down together while the loop waits for
  // them in turn. The object must stay alive until this coroutine is done, as it works on the
  // members across each suspension.
  capture_stop_.cancel();
  for (auto& capture : captures_) (void)co_await capture.join();
  // Leaves the destructor nothing to abort.
  captures_.clear();
}

std::uint64_t CalibrationRecording::captured_messages(TransformTopic topic) const {
  return shared_->captured[static_cast<std::size_t>(topic)].load();
}

CalibrationRecording::~CalibrationRecording() {
  // Aborted without waiting, unlike in stop_capture_tasks, because a destructor cannot co_await.
  for (auto& capture : captures_) capture.abort();
  (void)shared_->controls.try_send(RecordingControl{RecordingControl::Shutdown{}}, true);
  // Joins only a worker that has announced its end, so the destructor is not held up by disk work.
  // A detached one still owns the shared state through its own pointer.
  if (shared_->worker_ended.load()) {
    worker_.join();
  } else {
    worker_.detach();
  }
}

void CalibrationRecording::record_emf_frame(const core::schemas::EmfPoseArray& frame) {
  // Taken once and used twice, so the time that record_step later finds for this frame is the one
  // its message has in the queue.
  const std::uint64_t received = now_ns(ids_);
  // Comes before the queue is tried: a frame that full.mcap loses still has its receive time for
  // the step window.
  shared_->emf_times.record(frame, received);
  auto sent = shared_->frames.try_send(RecordingFrame{RecordingFrame::Emf{frame, received}});
  if (!sent) {
    shared_->warnings.warn_once_incomplete(sent.error() == SendError::Full ? OnceWarning::FrameQueueFull
                                                                           : OnceWarning::WriterUnavailable);
  }
}

void CalibrationRecording::record_transform_message(TransformTopic topic,
                                                    const core::schemas::FrameTransforms& message) {
  (void)capture_transform_message(*shared_, ids_, topic, message);
}

// Works out the step's time window, copies the frames, cuts the matching transforms out of the
// shared buffers and queues it all for the worker. Success here means only that the step was
// queued, not that its file was written.
void CalibrationRecording::record_step(std::uint64_t index, const std::string& pose_name,
                                       std::span<const core::schemas::EmfPoseArray> frames, std::uint32_t attempts,
                                       std::uint64_t discarded_frames) {
  const StepWindow window = step_window(frames, shared_->emf_times, now_ns(ids_));
  // The frames are copied because the span refers to the caller's memory and the worker reads the
  // step later on another thread.
  StepCapture step{.pose_name = pose_name,
                   .file = step_file_name(index, pose_name),
                   .index = index,
                   .frames = {frames.begin(), frames.end()},
                   .attempts = attempts,
                   .discarded_frames = discarded_frames};
  {
    // The transform buffers are shared with the capture side, so the lock covers just the cut; the
    // results are owned by this step.
    const std::lock_guard lock(shared_->buffers_mutex);
    auto transforms = cut_step_transforms(shared_->buffers, window);
    step.tf = std::move(transforms.tf);
    step.tf_static = std::move(transforms.tf_static);
  }
  // Built before the send, which moves the step away, and used only if that send fails.
  StepManifest entry{.index = index,
                     .pose_name = pose_name,
                     .started_at = rfc3339_utc_millis(SystemTime(std::chrono::nanoseconds(window.start_ns))),
                     .ended_at = rfc3339_utc_millis(SystemTime(std::chrono::nanoseconds(window.end_ns))),
                     .file = step.file,
                     .attempts = attempts,
                     .discarded_frames = discarded_frames,
                     .effective_frames = frames.size(),
                     .complete = false};
  auto sent = shared_->controls.try_send(RecordingControl{std::move(step)});
  if (sent) return;
  shared_->warnings.warn(fmt::format("failed to queue calibration step {}: {}", pose_name, send_error_text(sent.error())));
  // The step still shows up in the manifest, with its file name and counts but complete = false,
  // so a lost step can be told from one that never ran. The lock is needed because the manifest
  // lives in the shared state.
  const std::lock_guard lock(shared_->manifest_mutex);
  upsert_step_manifest(shared_->manifest, std::move(entry));
}

std::expected<void, std::string> CalibrationRecording::finalize(CalibrationRunStatus status,
                                                                std::optional<CalibrationOutputManifest> output) {
  // Shared by both sides, since the worker may answer after this function has given up and
  // returned.
  auto reply = std::make_shared<FinalizeReply>();
  auto sent = shared_->controls.try_send(
      RecordingControl{RecordingControl::Finalize{.status = status, .output = std::move(output), .reply = reply}}, true);
  std::string error;
  if (!sent) {
    error = sent.error() == SendError::Full ? "calibration recording control queue is full during finalize"
                                            : "calibration writer is unavailable during finalize";
  } else {
    // No token is passed: a cancelled run must be finalized as well.
    auto [waited, result] = poll_reply(*reply, *shared_, nullptr);
    if (waited == Waited::Ready && *result) return {};
    // The reply itself holds the worker's result, so Ready without success means that the worker
    // reported an error.
    if (waited == Waited::Ready) {
      error = result->error();
    } else if (waited == Waited::Closed) {
      error = kStoppedText;
    } else {
      // Only TimedOut is left, as Cancelled needs a token. The abandon flag is not raised here, so
      // a worker that is merely slow can still complete the file.
      error = timed_out_text();
    }
  }
  shared_->warnings.warn_incomplete(fmt::format("failed to finalize full.mcap: {}", error));
  return std::unexpected(error);
}

std::vector<std::string> CalibrationRecording::recording_warnings() const { return shared_->warnings.list(); }

void CalibrationRecording::add_warning(std::string text) { shared_->warnings.warn(std::move(text)); }

}  // namespace zarn::sdk::calibration_recording
