#pragma once
// The queue batcher's buffer: events from the worker channel, written as one queue file per batch.

#include <cstddef>
#include <vector>

#include "telemetry/queue.hpp"

namespace zarn::sdk::telemetry {

inline constexpr std::size_t kBatchSize = 50;
// A failed write with more events than this keeps only the newest kBatchSize.
inline constexpr std::size_t kMaxBufferedOnFailure = 250;

class Batcher {
 public:
  explicit Batcher(QueueHandle queue) : queue_(std::move(queue)) { buffer_.reserve(kBatchSize); }

  // Buffers the event; a full batch is written at once.
  void push(AnalyticsEvent event);

  // Writes every buffered event as one file and empties the buffer; on failure keeps them for the next try.
  void write_buffered_events();

  std::size_t buffered() const { return buffer_.size(); }

 private:
  QueueHandle queue_;
  std::vector<AnalyticsEvent> buffer_;
};

}  // namespace zarn::sdk::telemetry
