// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// A channel task: records from its source, stamped and offered to the frame queue without ever waiting on it.
#include <fmt/format.h>

#include "../event.hpp"
#include "tasks.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::recording {
namespace {

constexpr std::string_view kChannelTaskTarget = "zarn_recording::recorder";
constexpr auto kFullWarningInterval = std::chrono::seconds(1);

// The WARN of a full queue: at the first drop, then at most once a second with the drops since the last line.
class FullQueueWarning {
 public:
  void on_drop(std::uint16_t channel_id) {
    ++unreported_;
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < kFullWarningInterval) return;
    last_ = now;
    log_event(rt::log::Level::Warn, kChannelTaskTarget, "FrameBuffer full, frame dropped",
              {{"channel_id", std::to_string(channel_id)}, {"dropped", std::to_string(unreported_)}});
    unreported_ = 0;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t unreported_ = 0;
};

}  // namespace

std::uint64_t SequenceGaps::on_frame(std::optional<std::uint32_t> seq, std::uint64_t lagged) {
  if (!seq) return 0;
  const std::optional<std::uint32_t> last = std::exchange(last_, seq);
  if (!last) return 0;
  const std::uint32_t step = *seq - *last;  // modulo 2^32: the numbers wrap
  if (step <= 1 || step >= (std::uint32_t{1} << 31)) return 0;  // in order, repeated, back or restarted
  const std::uint64_t missing = step - 1;
  return missing > lagged ? missing - lagged : 0;
}

std::uint64_t wall_now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

asio::awaitable<ChannelTaskResult> channel_recorder_task(ChannelTaskArgs args) {
  const std::string id = std::to_string(args.channel_id);
  RecordingSubscription& source = *args.source;
  ChannelCounters& counts = *args.counters;
  SequenceGaps gaps;
  FullQueueWarning full;
  std::uint64_t lag_seen = 0;
  std::uint32_t consecutive_errors = 0;
  ChannelTaskResult result;

  while (!args.stop.is_cancelled()) {
    auto next = co_await rt::select_biased(args.stop.on_cancelled(), source.next_record());
    if (next.index() == 0) {
      log_event(rt::log::Level::Debug, kChannelTaskTarget, "Stop requested, canceling channel recorder", {{"channel_id", id}});
      break;
    }
    NextOutcome& outcome = std::get<1>(next);
    const std::uint64_t lag = source.lost_messages();
    counts.source_lag.store(lag, std::memory_order_relaxed);
    if (!outcome) {
      ++consecutive_errors;
      const std::string error = outcome.error().to_string();
      log_event(rt::log::Level::Error, kChannelTaskTarget, "Subscription recv error",
                {{"channel_id", id}, {"error", error}, {"consecutive_errors", std::to_string(consecutive_errors)}});
      if (consecutive_errors < kMaxConsecutiveRecvErrors) continue;
      log_event(rt::log::Level::Error, kChannelTaskTarget, "Stopping channel recorder after too many consecutive recv errors",
                {{"channel_id", id}, {"error", error}, {"consecutive_errors", std::to_string(consecutive_errors)}});
      result = std::unexpected(RecordingError::of(
          RecordingErrorKind::ChannelRecorder,
          fmt::format("channel {} exceeded recv error threshold after {} consecutive failures: {}", args.channel_id,
                      consecutive_errors, error)));
      break;
    }
    if (!*outcome) break;  // the source ended
    consecutive_errors = 0;
    SourceRecord& record = **outcome;
    if (args.numbered) {
      if (const auto missing = gaps.on_frame(record.seq, lag - lag_seen)) {
        counts.sequence_gap.fetch_add(missing, std::memory_order_relaxed);
      }
    }
    lag_seen = lag;
    counts.received.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t now = args.clock ? args.clock() : wall_now_ns();
    auto sent = args.frames.try_send(
        RecordedFrame{std::move(record.json), args.channel_id, now, record.source_time_ns.value_or(now)});
    if (sent) continue;
    if (sent.error().kind == rt::mpsc::TrySendErrorKind::Full) {
      counts.queue_full.fetch_add(1, std::memory_order_relaxed);
      full.on_drop(args.channel_id);
      continue;
    }
    // The encoder is gone: this frame is the last one that found no file.
    counts.queue_full.fetch_add(1, std::memory_order_relaxed);
    log_event(rt::log::Level::Debug, kChannelTaskTarget, "Frame channel closed, stopping channel recorder", {{"channel_id", id}});
    break;
  }
  if (result) log_event(rt::log::Level::Debug, kChannelTaskTarget, "Channel subscription ended", {{"channel_id", id}});
  co_return result;
}

}  // namespace zarn::recording
