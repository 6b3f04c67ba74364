#pragma once
// The recording's tasks and what passes between them: frames from the channel tasks to the encoder over a
// bounded queue, the encoder's control queue, and per channel the counts that the channel task keeps and the
// encoder reads (each count has one writer).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../quality/quality_state.hpp"
#include "zarn/recording/recorder.hpp"
#include "zarn/runtime/cancel.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/oneshot.hpp"
#include "zarn/runtime/task.hpp"

namespace zarn::recording {

inline constexpr std::size_t kFrameQueueCapacity = 4096;
inline constexpr std::size_t kControlQueueCapacity = 8;
inline constexpr std::uint32_t kMaxConsecutiveRecvErrors = 10;

// One record on its way to the file; moved, never shared.
struct RecordedFrame {
  std::string data;
  std::uint16_t channel_id = 0;
  std::uint64_t receive_time = 0;  // ns since the epoch
  std::uint64_t publish_time = 0;  // the source time, else the receive time
};

using FinishReply = std::expected<RecordingSummary, RecordingError>;
struct EncoderControl {
  // The one message: finish the file and answer here.
  rt::oneshot::Sender<FinishReply> finish;
};

// A channel task's counts, read by the encoder while it runs and at the finish (after the task ended).
struct ChannelCounters {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> queue_full{0};
  std::atomic<std::uint64_t> source_lag{0};
  std::atomic<std::uint64_t> sequence_gap{0};
};

// The frames a device numbered but never delivered, from the header numbers in arrival order. Frames the
// source itself lost (its lag) also leave holes in the numbers; those are counted there, not here.
class SequenceGaps {
 public:
  // The frames missing before this one; `lagged`: frames the source lost since the previous call.
  std::uint64_t on_frame(std::optional<std::uint32_t> seq, std::uint64_t lagged);

 private:
  std::optional<std::uint32_t> last_;
};

using ChannelTaskResult = std::expected<void, RecordingError>;

struct ChannelTaskArgs {
  RecordingSubscriptionPtr source;
  std::uint16_t channel_id = 0;
  rt::mpsc::Sender<RecordedFrame> frames;
  rt::CancellationToken stop;
  std::shared_ptr<ChannelCounters> counters;
  bool numbered = false;  // whether header numbers show gaps (one device's stream)
  std::function<std::uint64_t()> clock;  // null: wall_now_ns
};
asio::awaitable<ChannelTaskResult> channel_recorder_task(ChannelTaskArgs args);

struct EncoderChannel {
  std::uint16_t id = 0;
  std::string topic;
  std::shared_ptr<ChannelCounters> counters;
};

struct EncoderState {
  std::optional<McapEncoder> encoder;
  rt::mpsc::Receiver<RecordedFrame> frames;
  rt::mpsc::Receiver<EncoderControl> control;
  std::vector<EncoderChannel> channels;  // configuration order
  QualityState quality;
  std::uint64_t last_log_time = 0;
  std::chrono::steady_clock::time_point started{};
  // The encoder's own counts, by channel id.
  std::map<std::uint16_t, std::uint64_t> refused;  // write failures and frames after a full disk
  std::optional<std::string> storage_error;
  std::uint64_t frames_taken = 0;
  std::function<void(std::uint64_t)> before_write;
};
asio::awaitable<void> encoder_task(EncoderState state);
void finish_encoder(EncoderState& state, rt::oneshot::Sender<FinishReply> reply);

// What the supervisor takes out of the handle.
struct RecordingState {
  std::vector<rt::JoinHandle<ChannelTaskResult>> channel_tasks;  // configuration order
  rt::mpsc::Sender<EncoderControl> control;
  rt::CancellationToken stop;
  rt::JoinHandle<void> encoder;
  std::function<void(std::uint64_t)> stop_telemetry;
};
asio::awaitable<StopResult> recording_supervisor_task(RecordingState state);
asio::awaitable<void> recording_drop_cleanup(RecordingState state);

// "panicked: " texts: the exception's what(), "unknown exception", or the abort.
std::string panic_text(const rt::JoinError& e);

std::uint64_t wall_now_ns();

}  // namespace zarn::recording
