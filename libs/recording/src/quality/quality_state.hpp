#pragma once
// The quality bookkeeping of one recording, owned by its encoder task: the windows, stall table, synchronisation
// and alerts, and the two latest-value publications. Nothing here reads a clock: every call takes the wall time
// (u64 ns since the epoch) and, where it decides on publishing, the monotonic time (u64 ns).
//
//   auto q = new_quality_state(channels, progress_tx, quality_tx, new_alert_manager(), mono_start);
//   quality_note_frame(q, channel_id, log_time, wall_now, mono_now);   // per written frame
//   encoder_tick(q, wall_now, mono_now, counts);                       // every 100 ms
//   QualitySummary s = quality_summary(q);                             // at the finish

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "alerts.hpp"
#include "channel_status.hpp"
#include "sync.hpp"
#include "window.hpp"
#include "zarn/recording/quality.hpp"
#include "zarn/runtime/watch.hpp"

namespace zarn::recording {

struct QualityChannel {
  std::uint16_t id = 0;
  std::uint32_t expected_rate_hz = 0;  // 0: no nominal rate (no gaps counted)
  std::string topic;
};

struct QualityState {
  std::map<std::uint16_t, std::uint32_t> expected_rate_hz;
  std::map<std::uint16_t, std::size_t> sync_slot;  // position in configuration order
  std::map<std::uint16_t, std::string> topics;
  std::map<std::uint16_t, QualityWindow> windows;  // made at each channel's first frame
  ChannelStatusTable status;
  SyncWindow sync;
  SyncStats sync_stats;
  AlertManager alerts;
  std::uint64_t started_mono_ns = 0;
  std::uint64_t last_publication_mono_ns = 0;
  rt::watch::Sender<RecorderProgress> progress;
  rt::watch::Sender<QualitySnapshot> quality;
};

// The channels in configuration order.
QualityState new_quality_state(std::span<const QualityChannel> channels, rt::watch::Sender<RecorderProgress> progress,
                               rt::watch::Sender<QualitySnapshot> quality, AlertManager alerts,
                               std::uint64_t started_mono_ns);

void quality_on_frame(QualityState& q, std::uint16_t channel_id, std::uint64_t t);
void sync_on_frame(QualityState& q, std::uint16_t channel_id, std::uint64_t t);
// A sample of the values held when the oldest is stale (the same as check_sync_timeout, recorded).
void flush_stale_sync_window(QualityState& q, std::uint64_t now);
// Everything one written frame changes, publishing the snapshot when a channel's state changed.
void quality_note_frame(QualityState& q, std::uint16_t channel_id, std::uint64_t log_time, std::uint64_t wall_now,
                        std::uint64_t mono_now);

// The snapshot as of `now` (no channels without a window).
QualitySnapshot quality_snapshot(const QualityState& q, std::uint64_t now);
// Publishes the snapshot and evaluates the alerts when some channel has a window; remembers mono_now either way.
void publish_quality_snapshot(QualityState& q, std::uint64_t wall_now, std::uint64_t mono_now);
// `counts`: what the encoder counts (messages written, frames dropped, storage error); elapsed time is added.
void publish_progress(QualityState& q, std::uint64_t mono_now, RecorderProgress counts);
// The stall check, then both publications when a channel became stalled or 1 s has passed since the last one.
void encoder_tick(QualityState& q, std::uint64_t wall_now, std::uint64_t mono_now, const RecorderProgress& counts);

QualitySummary quality_summary(const QualityState& q);

}  // namespace zarn::recording
