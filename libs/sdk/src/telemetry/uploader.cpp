/*
 * Drains the on-disk queue as a small state machine that is told the time and never sleeps.
 * advance starts a pass when the wake time has come and posts one file; on_posted deletes that
 * file or ends the pass, and the next advance goes on with the next file. At most one post is in
 * flight. Files leave the disk after an accepted post, when they cannot be read, or through the
 * size limit, so a failed send is repeated in a later pass.
 */
#include "telemetry/uploader.hpp"

#include <algorithm>
#include <vector>

#include "telemetry/log.hpp"

namespace zarn::sdk::telemetry {

Uploader::Uploader(const WorkerConfig& config, QueueHandle queue, Clock::time_point now)
    : timings_(config.timings), queue_(std::move(queue)), retry_delay_(config.timings.retry_initial) {
  if (!config.no_upload) {
    auto options = build_client_options(config.api_key, config.host);
    if (options) {
      options->timeout = timings_.request_timeout;
      options_ = std::move(*options);
    } else {
      log::warn(log::kQueueTarget,
                "Telemetry: failed to build PostHog client: " + options.error() + ", disabling upload");
    }
  }
  // The first pass runs at once; without uploading the first trim comes after one interval.
  wake_at_ = options_ ? now : now + timings_.poll_interval;
}

void Uploader::trim_queue() {
  if (auto trimmed = enforce_queue_size_limit(queue_.dir()); !trimmed) {
    log::debug(log::kQueueTarget, "Telemetry: failed to enforce size limit: " + trimmed.error().text());
  }
}

Uploader::Clock::time_point Uploader::advance(Clock::time_point now, BatchPoster& poster) {
  if (!options_) {
    if (now >= wake_at_) {
      trim_queue();
      wake_at_ = now + timings_.poll_interval;
    }
    return wake_at_;
  }
  if (mode_ == Mode::Waiting) {
    if (now < wake_at_) return wake_at_;
    begin_pass(now);
  }
  // begin_pass may have found nothing to send and left the mode at Waiting, so the mode is tested
  // again.
  if (mode_ == Mode::Passing && !in_flight_) send_next(now, poster);
  return in_flight_ ? Clock::time_point::max() : wake_at_;
}

void Uploader::begin_pass(Clock::time_point now) {
  trim_queue();
  auto files = list_queue_files(queue_.dir());
  if (!files) {
    wake_at_ = now + timings_.poll_interval;
    return;
  }
  if (files->empty()) {
    retry_delay_ = timings_.retry_initial;
    wake_at_ = now + timings_.poll_interval;
    return;
  }
  // A snapshot of the queue: files written during this pass wait for the next one.
  pending_.assign(files->begin(), files->end());
  all_sent_ = true;
  mode_ = Mode::Passing;
}

void Uploader::send_next(Clock::time_point now, BatchPoster& poster) {
  while (!pending_.empty()) {
    auto path = std::move(pending_.front());
    pending_.pop_front();
    auto records = read_queue_file(path);
    if (!records) {
      log::debug(log::kQueueTarget,
                 "Telemetry: failed to read queue file " + path.string() + ": " + records.error().text());
      std::error_code ec;
      // An unreadable file is dropped so that it does not come up again in every pass; it does not
      // count as a failed send.
      std::filesystem::remove(path, ec);
      continue;
    }
    std::vector<ClientEvent> events;
    events.reserve(records->size());
    for (const auto& r : *records) events.push_back(record_to_analytics_event(r));
    if (auto started = poster.start(batch_url(*options_), batch_body(*options_, events), options_->timeout); !started) {
      // in_flight_ is still empty here, so the failure path backs off and the file stays on disk.
      on_posted(PostResult{false, started.error()}, now);
      return;
    }
    in_flight_ = std::move(path);
    return;
  }
  end_pass(now);
}

void Uploader::on_posted(const PostResult& result, Clock::time_point now) {
  const auto path = std::move(in_flight_);
  // A moved-from optional still holds a value, so without the reset the uploader would look busy
  // forever.
  in_flight_.reset();
  if (result.ok) {
    std::error_code ec;
    if (path) std::filesystem::remove(*path, ec);  // a file that stays is sent again later, with the same UUIDs
    // The mode stays Passing, so the next advance sends the next file without waiting.
    return;
  }
  log::debug(log::kQueueTarget, "Telemetry: failed to send batch: " + result.error);
  all_sent_ = false;
  // Only the list is dropped; the files stay on disk and the next pass lists them again.
  pending_.clear();
  end_pass(now);
}

void Uploader::end_pass(Clock::time_point now) {
  mode_ = Mode::Waiting;
  if (all_sent_) {
    retry_delay_ = timings_.retry_initial;
    wake_at_ = now + timings_.poll_interval;
  } else {
    // The pass after the back-off starts at once.
    wake_at_ = now + retry_delay_;
    // With the default timings the waits are 5, 10, 20, 40, 80, 160, 320 and then 600 seconds,
    // until a pass succeeds or finds the queue empty.
    retry_delay_ = std::min(retry_delay_ * 2, timings_.retry_max);
  }
}

}  // namespace zarn::sdk::telemetry
