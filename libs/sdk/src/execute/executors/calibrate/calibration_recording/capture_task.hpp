#pragma once
// The two capture tasks of a recording, one per transform topic of the glove ("tf", "tf_static"): each takes its
// topic's messages as they come, buffers them for the steps and queues them for full.mcap. They run on the
// asynchronous runtime and never wait for the worker.
//
//   auto handle = spawn_capture_task(runtime, shared, ids, std::move(sub), TransformTopic::Tf, stop);
//   stop.cancel();              // ends the task quietly
//   co_await handle.join();

#include <memory>

#include "execute/executors/calibrate/calibration_recording/worker.hpp"
#include "zarn/runtime/cancel.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::sdk::calibration_recording {

// One message as its capture received it: counted, buffered for the steps and tried into the frame queue. False
// once the worker no longer takes frames, which ends a capture.
bool capture_transform_message(RecordingShared& shared, const RunIdSource& ids, TransformTopic topic,
                               const core::schemas::FrameTransforms& message);

// Receives until `stop` fires (quietly), the stream ends or the worker is gone (each an incomplete warning).
asio::awaitable<void> capture_task(std::shared_ptr<RecordingShared> shared, RunIdSource ids,
                                   TransformSubscription sub, TransformTopic topic, rt::CancellationToken stop);

rt::JoinHandle<void> spawn_capture_task(const rt::RuntimeHandle& runtime, std::shared_ptr<RecordingShared> shared,
                                        RunIdSource ids, TransformSubscription sub, TransformTopic topic,
                                        rt::CancellationToken stop);

}  // namespace zarn::sdk::calibration_recording
