/*
 * Gathers events and writes them out as one queue file per full batch. After a failed write the
 * events stay buffered, so the next push tries again with all of them.
 */
#include "telemetry/batcher.hpp"

#include "telemetry/log.hpp"

namespace zarn::sdk::telemetry {

void Batcher::push(AnalyticsEvent event) {
  buffer_.push_back(std::move(event));
  if (buffer_.size() >= kBatchSize) write_buffered_events();
}

void Batcher::write_buffered_events() {
  if (buffer_.empty()) return;
  auto written = write_queue_file(queue_.dir(), buffer_);
  if (written) {
    buffer_.clear();
    return;
  }
  log::debug(log::kQueueTarget, "Telemetry: failed to write events to disk: " + written.error().text());
  // With 251 events held, the oldest 201 go and the newest 50 stay, which bounds memory while the
  // disk keeps failing.
  if (buffer_.size() > kMaxBufferedOnFailure) {
    buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<std::ptrdiff_t>(kBatchSize));
  }
}

}  // namespace zarn::sdk::telemetry
