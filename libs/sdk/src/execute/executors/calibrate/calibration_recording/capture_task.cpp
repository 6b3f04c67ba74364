// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "execute/executors/calibrate/calibration_recording/capture_task.hpp"

#include <fmt/format.h>

#include "zarn/runtime/select.hpp"

namespace zarn::sdk::calibration_recording {

// The message is buffered before it is queued, so a full frame queue loses it for the queue's
// reader while the buffer still has it.
bool capture_transform_message(RecordingShared& shared, const RunIdSource& ids, TransformTopic topic,
                               const core::schemas::FrameTransforms& message) {
  const auto received = static_cast<std::uint64_t>(ids.now().time_since_epoch().count());
  CapturedTransforms captured{.received_ns = received, .transforms = message, .json = core::schemas::serialize_json(message)};
  // Copied because captured is moved into the buffer before the frame is sent.
  std::string json = captured.json;
  shared.captured[static_cast<std::size_t>(topic)].fetch_add(1);
  {
    // The block releases the buffers lock before try_send, which takes the queue's own lock.
    const std::lock_guard lock(shared.buffers_mutex);
    auto& queue = topic == TransformTopic::Tf ? shared.buffers.tf : shared.buffers.tf_static;
    queue.push_back(std::move(captured));
  }
  auto sent = shared.frames.try_send(RecordingFrame{RecordingFrame::Topic{topic, received, std::move(json)}});
  if (sent) return true;
  // A full queue may drain again, so the capture goes on after the warning; a closed one takes
  // nothing more, so false ends it.
  if (sent.error() == SendError::Full) {
    shared.warnings.warn_once_incomplete(OnceWarning::FrameQueueFull);
    return true;
  }
  shared.warnings.warn_once_incomplete(OnceWarning::WriterUnavailable);
  return false;
}

// The shared pointer is taken by value so the coroutine frame keeps the recording state alive for
// as long as the task exists.
asio::awaitable<void> capture_task(std::shared_ptr<RecordingShared> shared, RunIdSource ids,
                                   TransformSubscription sub, TransformTopic topic, rt::CancellationToken stop) {
  while (true) {
    auto next = co_await rt::select_biased(stop.on_cancelled(), sub.on_recv());
    // Index 0 is the stop branch, which returns without marking the recording incomplete.
    if (next.index() == 0) co_return;
    auto& message = std::get<1>(next);
    if (!message) {
      shared->warnings.warn_incomplete(
          fmt::format("/{} capture stopped: {}", transform_topic_name(topic), message.error().to_string()));
      co_return;
    }
    // The warning for this end was already given inside the call.
    if (!capture_transform_message(*shared, ids, topic, *message)) co_return;
  }
}

rt::JoinHandle<void> spawn_capture_task(const rt::RuntimeHandle& runtime, std::shared_ptr<RecordingShared> shared,
                                        RunIdSource ids, TransformSubscription sub, TransformTopic topic,
                                        rt::CancellationToken stop) {
  return rt::spawn(runtime, capture_task(std::move(shared), std::move(ids), std::move(sub), topic, std::move(stop)));
}

}  // namespace zarn::sdk::calibration_recording
