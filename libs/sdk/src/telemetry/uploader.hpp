#pragma once
// The uploader: passes over the queue files, one batch request per file, oldest first; deletes what the
// service accepted and backs off while it cannot be reached. Driven by the worker loop, it never blocks: a post
// runs on the BatchPoster while the loop goes on.

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>

#include "telemetry/analytics_client.hpp"
#include "telemetry/poster.hpp"
#include "telemetry/queue.hpp"
#include "telemetry/worker_config.hpp"

namespace zarn::sdk::telemetry {

class Uploader {
 public:
  using Clock = std::chrono::steady_clock;

  Uploader(const WorkerConfig& config, QueueHandle queue, Clock::time_point now);

  // Does what is due at `now` (may start a post); returns when it next wants to run, or the far future while a
  // post is in flight.
  Clock::time_point advance(Clock::time_point now, BatchPoster& poster);

  // The post started by advance has ended.
  void on_posted(const PostResult& result, Clock::time_point now);

 private:
  enum class Mode { Waiting, Passing };

  void trim_queue();
  void begin_pass(Clock::time_point now);
  void send_next(Clock::time_point now, BatchPoster& poster);
  void end_pass(Clock::time_point now);

  WorkerTimings timings_;
  QueueHandle queue_;
  std::optional<ClientOptions> options_;  // none: no-upload mode, which only trims the queue
  Mode mode_ = Mode::Waiting;
  Clock::time_point wake_at_;
  std::chrono::milliseconds retry_delay_;
  std::deque<std::filesystem::path> pending_;
  std::optional<std::filesystem::path> in_flight_;
  bool all_sent_ = true;
};

}  // namespace zarn::sdk::telemetry
