#pragma once
// The upload worker: one thread, "telemetry-worker", that runs the queue batcher and the uploader side by side
// until a flush or until every sender is gone.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "telemetry/channel.hpp"
#include "telemetry/queue.hpp"
#include "telemetry/worker_config.hpp"

namespace zarn::sdk::telemetry {

struct SpawnedWorker {
  QueueHandle queue;
  std::optional<WorkerSender> sender;  // none when the thread did not start or was not ready in time
};

// Starts the thread and waits up to the ready time-out for it. The thread is detached either way.
SpawnedWorker spawn_telemetry_worker(std::filesystem::path queue_dir, WorkerConfig config);

enum class FlushOutcome { Acknowledged, TimedOut, WorkerGone };

// Asks the worker to write what it holds and stop, and waits at most `timeout` for its acknowledgement.
FlushOutcome flush_worker(const WorkerSender& sender, std::chrono::milliseconds timeout);

}  // namespace zarn::sdk::telemetry
