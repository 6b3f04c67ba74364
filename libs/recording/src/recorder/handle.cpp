// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The handle of a running recording, its stop through the supervisor, and the clean-up of a handle let go.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "../event.hpp"
#include "handle_parts.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/telemetry/events.hpp"

namespace zarn::recording {
namespace {

namespace log = rt::log;
constexpr std::string_view kHandleTarget = "zarn_recording::handle";

RecordingError not_recording() { return RecordingError::of(RecordingErrorKind::NotRecording); }

std::uint64_t duration_ms_of(double seconds) {
  const double ms = std::trunc(seconds * 1000.0);
  if (!(ms > 0.0)) return 0;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

FrameDrops& FrameDrops::operator+=(const FrameDrops& o) {
  queue_full += o.queue_full;
  write_lost += o.write_lost;
  source_lag += o.source_lag;
  sequence_gap += o.sequence_gap;
  return *this;
}

std::string panic_text(const rt::JoinError& e) { return e.is_aborted() ? "task was aborted" : e.message(); }

void emit_recording_stop_telemetry(std::uint64_t duration_ms) {
  sdk::telemetry::emit_recording_stop(sdk::telemetry::RecordingStop{duration_ms}, std::nullopt);
}

asio::awaitable<StopResult> recording_supervisor_task(RecordingState st) {
  st.stop.cancel();

  // Every channel task ends before the finish is asked for, so that nothing is queued behind the drain.
  std::optional<RecordingError> channel_failure;
  for (std::size_t i = 0; i < st.channel_tasks.size(); ++i) {
    auto ended = co_await st.channel_tasks[i].join();
    std::optional<RecordingError> failure;
    if (!ended) {
      const std::string text = panic_text(ended.error());
      log_event(log::Level::Warn, kHandleTarget, "Channel recorder task terminated with panic",
                {{"task_index", std::to_string(i)}, {"error", text}});
      failure = RecordingError::of(RecordingErrorKind::ChannelRecorder, fmt::format("channel task {} panicked: {}", i, text));
    } else if (!*ended) {
      log_event(log::Level::Error, kHandleTarget, "Channel recorder task reported a permanent failure",
                {{"task_index", std::to_string(i)}, {"error", ended->error().to_string()}});
      failure = ended->error();
    }
    if (failure && !channel_failure) channel_failure = std::move(failure);
  }

  auto [reply_tx, reply_rx] = rt::oneshot::channel<FinishReply>();
  // No temporary with a destructor inside a co_await expression (g++ 12 may destroy it twice).
  EncoderControl finish{std::move(reply_tx)};
  auto send = st.control.send(std::move(finish));
  const bool requested = (co_await std::move(send)).has_value();

  auto encoder = co_await st.encoder.join();
  if (!encoder) {
    co_return std::unexpected(RecordingError::of(RecordingErrorKind::EncoderPanic, panic_text(encoder.error())));
  }
  if (!requested) co_return std::unexpected(not_recording());
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(not_recording());
  if (!*reply) co_return std::unexpected(std::move(reply->error()));

  StoppedRecording stopped{std::move(**reply), std::move(channel_failure)};
  // A failed recording sends no stop event: the event counts finished recordings.
  if (!stopped.channel_failure) st.stop_telemetry(duration_ms_of(stopped.summary.duration_s));
  co_return std::move(stopped);
}

asio::awaitable<void> recording_drop_cleanup(RecordingState st) {
  auto r = co_await recording_supervisor_task(std::move(st));
  if (!r) {
    log::error(kHandleTarget, "Recording drop cleanup failed: {}", r.error().to_string());
  } else if (r->channel_failure) {
    log::error(kHandleTarget, "Recording drop cleanup failed: {}", r->channel_failure->to_string());
  }
}

RecordingHandle::RecordingHandle(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
RecordingHandle::RecordingHandle(RecordingHandle&&) noexcept = default;

RecordingHandle& RecordingHandle::operator=(RecordingHandle&& o) noexcept {
  if (this != &o) {
    drop_recording_handle(*this);
    parts_ = std::move(o.parts_);
  }
  return *this;
}

RecordingHandle::~RecordingHandle() { drop_recording_handle(*this); }

bool RecordingHandle::recording() const { return parts_ && parts_->state.has_value(); }

rt::watch::Receiver<RecorderProgress> RecordingHandle::progress() const { return parts_->progress; }
rt::watch::Receiver<QualitySnapshot> RecordingHandle::quality() const { return parts_->quality; }
rt::broadcast::Receiver<RecordingAlert> RecordingHandle::subscribe_alerts() const {
  return parts_->alerts.subscribe();
}

asio::awaitable<StopResult> RecordingHandle::stop() {
  if (!recording()) co_return std::unexpected(not_recording());
  RecordingState st = std::move(*parts_->state);
  parts_->state.reset();
  // A task of its own: the file is finished even when this caller stops waiting.
  auto supervisor = rt::spawn(recording_supervisor_task(std::move(st)));
  auto r = co_await supervisor.join();
  if (!r) co_return std::unexpected(RecordingError::of(RecordingErrorKind::EncoderPanic, panic_text(r.error())));
  co_return std::move(*r);
}

void drop_recording_handle(RecordingHandle& handle) {
  if (!handle.recording()) return;
  auto& parts = *handle.parts_;
  RecordingState st = std::move(*parts.state);
  parts.state.reset();
  st.stop.cancel();
  if (auto runtime = parts.runtime.lock()) {
    (void)rt::spawn(runtime, recording_drop_cleanup(std::move(st)));
    return;
  }
  // The runtime is gone, and with it the tasks: the encoder's writer finished the file as it went.
  log::warn(kHandleTarget, "Recording released after its runtime ended; the file holds what was written");
}

}  // namespace zarn::recording
