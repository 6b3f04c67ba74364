#pragma once
// What a running recording publishes about itself, and the quality part of its summary. All times are u64
// nanoseconds since the Unix epoch; "ms" values are whole milliseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn::recording {

// The latest progress of a recording (a latest-value publication; all zero at start).
struct RecorderProgress {
  std::uint64_t messages_written = 0;
  double elapsed_s = 0.0;  // since the encoder started
  bool paused = false;     // nothing pauses a recording: always false
  std::uint64_t frames_dropped = 0;          // every frame the recorder lost (queue full, failed writes, lag, gaps)
  std::optional<std::string> storage_error;  // the text of a storage failure, once there was one
  friend bool operator==(const RecorderProgress&, const RecorderProgress&) = default;
};

// One channel that has delivered a frame, as a snapshot sees it.
struct ChannelStatus {
  std::optional<std::uint64_t> last_frame_age_ms;  // snapshot time minus the newest arrival
  std::optional<std::uint64_t> last_stall_ms;      // length of the last stall that ended
  std::optional<std::string> topic;
  double rate_hz = 0.0;
  double drop_rate = 0.0;
  double jitter_us = 0.0;
  std::uint16_t channel_id = 0;
  bool stalled = false;
  friend bool operator==(const ChannelStatus&, const ChannelStatus&) = default;
};

// The latest quality of a recording (a latest-value publication).
struct QualitySnapshot {
  std::vector<ChannelStatus> channels;  // in channel-id order
  double frame_drop_rate = 0.0;         // mean over the channels
  double frame_jitter_us = 0.0;         // the largest
  double sync_offset_ms = 0.0;          // the last synchronisation spread
  double sync_completeness = 1.0;       // complete samples / samples; 1.0 without samples
  std::uint64_t time_ns = 0;
  friend bool operator==(const QualitySnapshot&, const QualitySnapshot&) = default;
};

// A threshold alert, sent on the recording's alert broadcast.
struct RecordingAlert {
  std::string metric;
  std::string message;  // "frame_jitter_us = 6000.0000 exceeded threshold 5000.0000"
  double value = 0.0;
  double threshold = 0.0;
  friend bool operator==(const RecordingAlert&, const RecordingAlert&) = default;
};

// The quality part of a recording's summary.
struct QualitySummary {
  std::uint64_t frames_received = 0;
  std::uint64_t gaps = 0;
  double mean_drop_rate = 0.0;
  double mean_sync_offset_ms = 0.0;
  double max_sync_offset_ms = 0.0;
  double sync_completeness = 0.0;  // without samples: 1.0 when some channel has a window, else 0.0
  std::uint32_t alerts_fired = 0;
  friend bool operator==(const QualitySummary&, const QualitySummary&) = default;
};

}  // namespace zarn::recording
