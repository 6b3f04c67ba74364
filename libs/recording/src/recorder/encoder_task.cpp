// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The encoder task: the file's only writer and the recording's only tally of what reached the file.
#include <fmt/format.h>

#include "tasks.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::recording {
namespace {

namespace log = rt::log;
constexpr std::string_view kEncoderTaskTarget = "zarn_recording::encoder";
constexpr auto kTick = std::chrono::milliseconds(100);
// Frames written in one go before the control queue is looked at again.
constexpr std::size_t kBatch = 64;

std::uint64_t mono_ns(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::uint64_t id_count_of(const std::map<std::uint16_t, std::uint64_t>& m, std::uint16_t id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

// The losses of one channel as of now.
FrameDrops drops_of(const EncoderState& s, const EncoderChannel& c, const mcap::ChannelCounts& lost_in_write) {
  FrameDrops d;
  d.queue_full = c.counters->queue_full.load(std::memory_order_relaxed);
  d.write_lost = id_count_of(s.refused, c.id) + id_count_of(lost_in_write, c.id);
  d.source_lag = c.counters->source_lag.load(std::memory_order_relaxed);
  d.sequence_gap = c.counters->sequence_gap.load(std::memory_order_relaxed);
  return d;
}

RecorderProgress progress_counts(const EncoderState& s) {
  RecorderProgress p;
  p.messages_written = s.encoder->messages_written() - s.encoder->lost_total();
  for (const auto& c : s.channels) p.frames_dropped += drops_of(s, c, s.encoder->lost_in_write()).total();
  p.storage_error = s.storage_error;
  return p;
}

// The finish writes the file's end and waits for the disk to hold it. On a worker it lends the runtime another
// thread for that wait first, so that the command goes on meanwhile: a second signal still ends it at once.
std::expected<FinishedMcap, RecordingError> finish_file(McapEncoder& enc) {
  auto done = rt::block_in_place([&] { return finish_mcap_recording(std::move(enc)); });
  if (!done) return finish_mcap_recording(std::move(enc));  // a current-thread runtime, which did not run it
  return std::move(*done);
}

// A full disk stops the writing for good; the file is finished into the writer's reserve at the end.
void on_write_error(EncoderState& s, const RecordingError& e) {
  if (e.kind != RecordingErrorKind::DiskFull || s.storage_error) return;
  s.storage_error = e.to_string();
  log::error(kEncoderTaskTarget, "recording stopped writing: {}", *s.storage_error);
  publish_progress(s.quality, mono_ns(std::chrono::steady_clock::now()), progress_counts(s));
}

// Writes one frame with a log time that never goes back; whether it reached the writer.
bool write_frame(EncoderState& s, RecordedFrame& f, std::string_view failure_text) {
  if (s.before_write) s.before_write(s.frames_taken);
  ++s.frames_taken;
  if (s.storage_error) {
    ++s.refused[f.channel_id];
    return false;
  }
  const std::uint64_t log_time = std::max(f.receive_time, s.last_log_time);
  s.last_log_time = log_time;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(f.data.data());
  auto ok = mcap_write_message(*s.encoder, f.channel_id, log_time, f.publish_time, {bytes, f.data.size()});
  if (!ok) {
    ++s.refused[f.channel_id];
    log::error(kEncoderTaskTarget, "{}: {}", failure_text, ok.error().to_string());
    on_write_error(s, ok.error());
    return false;
  }
  f.receive_time = log_time;
  return true;
}

// The clocks are read once for a batch of frames taken together.
struct BatchTime {
  std::uint64_t wall = wall_now_ns();
  std::uint64_t mono = mono_ns(std::chrono::steady_clock::now());
};

void on_frame(EncoderState& s, RecordedFrame& f, const BatchTime& now) {
  if (!write_frame(s, f, "MCAP write error")) return;
  quality_note_frame(s.quality, f.channel_id, f.receive_time, now.wall, now.mono);
}

void on_tick(EncoderState& s) {
  const auto now = std::chrono::steady_clock::now();
  if (!s.storage_error) {
    if (auto ok = mcap_flush_due(*s.encoder, now); !ok) {
      log::error(kEncoderTaskTarget, "MCAP write error: {}", ok.error().to_string());
      on_write_error(s, ok.error());
    }
  }
  encoder_tick(s.quality, wall_now_ns(), mono_ns(now), progress_counts(s));
}

}  // namespace

asio::awaitable<void> encoder_task(EncoderState s) {
  s.started = std::chrono::steady_clock::now();
  s.quality.started_mono_ns = s.quality.last_publication_mono_ns = mono_ns(s.started);
  rt::Interval tick(kTick);
  std::vector<RecordedFrame> batch;
  batch.reserve(kBatch);
  bool frames_open = true;
  for (;;) {
    std::optional<EncoderControl> control;
    bool control_closed = false;
    if (frames_open) {
      auto r = co_await rt::select_biased(s.control.on_recv(), s.frames.on_recv(), tick.on_tick());
      if (r.index() == 0) {
        auto& c = std::get<0>(r);
        control_closed = !c;
        if (c) control.emplace(std::move(*c));
      } else if (r.index() == 1) {
        auto& frame = std::get<1>(r);
        if (!frame) {
          frames_open = false;
          continue;
        }
        const BatchTime now;
        on_frame(s, *frame, now);
        // More that waits already, taken at once, before the next select (the control queue is looked at
        // between batches).
        s.frames.try_recv_some(batch, kBatch - 1);
        for (auto& more : batch) on_frame(s, more, now);
        batch.clear();
        continue;
      } else {
        on_tick(s);
        continue;
      }
    } else {
      auto r = co_await rt::select_biased(s.control.on_recv(), tick.on_tick());
      if (r.index() == 1) {
        on_tick(s);
        continue;
      }
      auto& c = std::get<0>(r);
      control_closed = !c;
      if (c) control.emplace(std::move(*c));
    }
    if (control_closed) {
      // Every handle is gone without asking for a finish: close the file as it stands.
      if (auto done = finish_file(*s.encoder); !done) {
        log::error(kEncoderTaskTarget, "MCAP finish on closed control: {}", done.error().to_string());
      }
      s.encoder.reset();
      co_return;
    }
    finish_encoder(s, std::move(control->finish));
    co_return;
  }
}

void finish_encoder(EncoderState& s, rt::oneshot::Sender<FinishReply> reply) {
  // The channel tasks have ended: what waits in the queue is all there will be.
  while (auto f = s.frames.try_recv()) {
    if (!write_frame(s, *f, "MCAP write error during drain")) continue;
    quality_on_frame(s.quality, f->channel_id, f->receive_time);
    sync_on_frame(s.quality, f->channel_id, f->receive_time);
  }
  RecordingSummary summary;
  summary.quality = quality_summary(s.quality);
  summary.duration_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count();
  summary.storage_error = s.storage_error;

  auto done = finish_file(*s.encoder);
  s.encoder.reset();
  FinishReply result;
  if (!done) {
    log::error(kEncoderTaskTarget, "MCAP finish error: {}", done.error().to_string());
    result = std::unexpected(RecordingError::of(RecordingErrorKind::McapFinish, done.error().to_string()));
  } else {
    summary.channels = done->channels;
    summary.messages_written = done->messages;
    summary.size_bytes = done->size;
    for (const auto& c : s.channels) {
      ChannelFrames f;
      f.channel_id = c.id;
      for (const auto& m : done->channels) {
        if (m.channel_id == c.id) {
          f.topic = m.topic;
          f.written = m.messages;
        }
      }
      f.received = c.counters->received.load(std::memory_order_relaxed);
      f.dropped = drops_of(s, c, done->lost_in_write);
      summary.dropped += f.dropped;
      summary.frames.push_back(std::move(f));
    }
    result = std::move(summary);
  }
  (void)std::move(reply).send(std::move(result));
}

}  // namespace zarn::recording
