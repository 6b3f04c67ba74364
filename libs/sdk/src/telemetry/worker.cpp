#include "telemetry/worker.hpp"

#include <pthread.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "telemetry/batcher.hpp"
#include "telemetry/log.hpp"
#include "telemetry/poster.hpp"
#include "telemetry/uploader.hpp"

namespace zarn::sdk::telemetry {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kThreadName = "telemetry-worker";

// Linux keeps 15 bytes of a thread name: keep its start.
void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

// The batcher and the uploader interleave here until the batcher is done; then the uploader is abandoned
// wherever it is, a post in flight included. Returns the acknowledgement of the flush that ended it.
std::optional<std::promise<void>> telemetry_worker_main(WorkerChannel& channel, BatchPoster& poster,
                                                        const QueueHandle& queue, const WorkerConfig& config) {
  Batcher batcher(queue);
  Uploader uploader(config, queue, Clock::now());
  auto next_tick = Clock::now();  // the first tick comes at once
  for (;;) {
    auto received = channel.take();
    for (auto& message : received.messages) {
      if (auto* event = std::get_if<AnalyticsEvent>(&message)) {
        batcher.push(std::move(*event));
        continue;
      }
      batcher.write_buffered_events();
      return std::move(std::get<FlushRequest>(message).ack);
    }
    if (received.senders_gone) {
      batcher.write_buffered_events();
      return std::nullopt;
    }
    auto now = Clock::now();
    if (now >= next_tick) {
      batcher.write_buffered_events();
      next_tick = now + config.timings.batch_interval;
    }
    const auto upload_at = uploader.advance(now, poster);
    if (auto posted = poster.wait_until(std::min(next_tick, upload_at))) uploader.on_posted(*posted, Clock::now());
  }
}

void telemetry_worker_thread(std::promise<bool> ready, std::shared_ptr<WorkerChannel> channel, QueueHandle queue,
                             WorkerConfig config) {
  name_this_thread(kThreadName);
  auto poster = BatchPoster::create();
  if (!poster) {
    log::warn(log::kQueueTarget, "Telemetry: failed to create the worker runtime: " + poster.error());
    channel->close();
    ready.set_value(false);
    return;
  }
  channel->set_waker([p = poster->get()] { p->wakeup(); });
  ready.set_value(true);
  auto flushed = telemetry_worker_main(*channel, **poster, queue, config);
  channel->close();  // before the poster goes, so no sender wakes a destroyed poster
  poster->reset();
  // Acknowledged last: the flushing thread may end the process as soon as it returns.
  if (flushed) flushed->set_value();
}

}  // namespace

SpawnedWorker spawn_telemetry_worker(std::filesystem::path queue_dir, WorkerConfig config) {
  sdk::log::diag::touch_registry();
  auto channel = std::make_shared<WorkerChannel>();
  SpawnedWorker spawned{QueueHandle(std::move(queue_dir)), WorkerSender(channel)};
  std::promise<bool> ready;
  auto ready_value = ready.get_future();
  const auto ready_timeout = config.timings.ready_timeout;
  try {
    std::thread(telemetry_worker_thread, std::move(ready), channel, spawned.queue, std::move(config)).detach();
  } catch (const std::system_error& e) {
    log::warn(log::kQueueTarget, std::string("Telemetry: failed to spawn worker thread: ") + e.what());
    spawned.sender.reset();
    return spawned;
  }
  const bool is_ready = ready_value.wait_for(ready_timeout) == std::future_status::ready && ready_value.get();
  if (!is_ready) spawned.sender.reset();  // a late thread then finds no sender and ends
  return spawned;
}

FlushOutcome flush_worker(const WorkerSender& sender, std::chrono::milliseconds timeout) {
  FlushRequest request;
  auto acked = request.ack.get_future();
  if (!sender.send(std::move(request))) return FlushOutcome::WorkerGone;
  if (acked.wait_for(timeout) != std::future_status::ready) return FlushOutcome::TimedOut;
  try {
    acked.get();
    return FlushOutcome::Acknowledged;
  } catch (const std::future_error&) {
    return FlushOutcome::WorkerGone;  // the worker stopped before it reached this request
  }
}

}  // namespace zarn::sdk::telemetry
