/*
 * Gathers the live quality figures of a recording and decides when they are published. Each frame
 * enters through quality_note_frame, which updates the arrival window, the sync window and the
 * stall status. encoder_tick covers what frames can't show, namely silence and the passing of
 * time. Both end in publish_quality_snapshot, which also evaluates the alerts, and quality_summary
 * condenses the same state into totals. Wall time is used for frame ages, stalls and alerts;
 * monotonic time paces publication and measures elapsed time.
 */
#include "quality_state.hpp"

#include <algorithm>

namespace zarn::recording {

QualityState new_quality_state(std::span<const QualityChannel> channels, rt::watch::Sender<RecorderProgress> progress,
                               rt::watch::Sender<QualitySnapshot> quality, AlertManager alerts,
                               std::uint64_t started_mono_ns) {
  QualityState q{.expected_rate_hz = {},
                 .sync_slot = {},
                 .topics = {},
                 .windows = {},
                 .status = {},
                 .sync = SyncWindow(channels.size()),
                 .sync_stats = {},
                 .alerts = std::move(alerts),
                 .started_mono_ns = started_mono_ns,
                 .last_publication_mono_ns = started_mono_ns,
                 .progress = std::move(progress),
                 .quality = std::move(quality)};
  // A channel's position in the list becomes its slot in the sync window, which was sized to the
  // same list.
  for (std::size_t slot = 0; slot < channels.size(); ++slot) {
    const auto& c = channels[slot];
    q.expected_rate_hz[c.id] = c.expected_rate_hz;
    q.sync_slot[c.id] = slot;
    q.topics[c.id] = c.topic;
    register_channel_status(q.status, c.id);
  }
  return q;
}

void quality_on_frame(QualityState& q, std::uint16_t channel_id, std::uint64_t t) {
  auto it = q.windows.find(channel_id);
  // Windows are created on the first frame, so q.windows holds just the channels that have
  // delivered. The averages below therefore leave silent channels out. An unknown channel gets
  // rate 0, meaning no expectation.
  if (it == q.windows.end()) {
    auto rate = q.expected_rate_hz.find(channel_id);
    it = q.windows.emplace(channel_id, new_quality_window(rate == q.expected_rate_hz.end() ? 0 : rate->second)).first;
  }
  quality_record_arrival(it->second, t);
}

void sync_on_frame(QualityState& q, std::uint16_t channel_id, std::uint64_t t) {
  auto slot = q.sync_slot.find(channel_id);
  const std::size_t at = slot == q.sync_slot.end() ? q.sync.slots.size() : slot->second;  // none: out of range
  if (auto sample = sync_window_push(q.sync, at, t, channel_id)) {
    record_sync_sample(q.sync_stats, *sample, q.sync.slots.size());
  }
}

void flush_stale_sync_window(QualityState& q, std::uint64_t now) {
  if (auto sample = check_sync_timeout(q.sync, now)) record_sync_sample(q.sync_stats, *sample, q.sync.slots.size());
}

// log_time must be on the same clock as wall_now, since ages and stalls are computed from their
// difference. The arrival is recorded before the status change is published, so the snapshot for a
// channel's first frame already contains that channel.
void quality_note_frame(QualityState& q, std::uint16_t channel_id, std::uint64_t log_time, std::uint64_t wall_now,
                        std::uint64_t mono_now) {
  quality_on_frame(q, channel_id, log_time);
  sync_on_frame(q, channel_id, log_time);
  const bool changed = note_channel_frame(q.status, channel_id, log_time);
  flush_stale_sync_window(q, wall_now);
  if (changed) publish_quality_snapshot(q, wall_now, mono_now);
}

// Drop rate is averaged over the channels, while jitter takes the worst one: drop rates 0.0 and
// 0.1 with jitters 200 and 900 give 0.05 and 900. The sync offset is the latest sample's spread,
// in ms.
QualitySnapshot quality_snapshot(const QualityState& q, std::uint64_t now) {
  QualitySnapshot s;
  s.time_ns = now;
  for (const auto& [id, w] : q.windows) {
    ChannelStatus c;
    if (!w.arrivals.empty()) c.last_frame_age_ms = saturating_sub(now, w.arrivals.back()) / kNsPerMs;
    if (auto e = q.status.entries.find(id); e != q.status.entries.end()) {
      c.last_stall_ms = e->second.last_stall_ms;
      c.stalled = e->second.stalled;
    }
    if (auto t = q.topics.find(id); t != q.topics.end()) c.topic = t->second;
    c.rate_hz = quality_rate_hz(w);
    c.drop_rate = w.drop_rate();
    c.jitter_us = quality_jitter(w);
    c.channel_id = id;
    s.frame_drop_rate += c.drop_rate;
    s.frame_jitter_us = std::max(s.frame_jitter_us, c.jitter_us);
    s.channels.push_back(std::move(c));
  }
  if (!s.channels.empty()) s.frame_drop_rate /= static_cast<double>(s.channels.size());
  s.sync_offset_ms = static_cast<double>(q.sync_stats.last_spread_ns) / 1e6;
  // Before the first sync sample completeness reads 1.0, which also avoids dividing by zero.
  s.sync_completeness = q.sync_stats.samples == 0 ? 1.0
                                                  : static_cast<double>(q.sync_stats.complete_samples) /
                                                        static_cast<double>(q.sync_stats.samples);
  return s;
}

void publish_quality_snapshot(QualityState& q, std::uint64_t wall_now, std::uint64_t mono_now) {
  if (!q.windows.empty()) {
    auto s = quality_snapshot(q, wall_now);
    // The alerts read the snapshot before it is moved into the channel.
    evaluate_alerts(q.alerts, AlertValues{s.frame_drop_rate, s.sync_offset_ms, s.frame_jitter_us}, wall_now);
    q.quality.send(std::move(s));
  }
  // The time is set even when there was no window to publish, so encoder_tick waits a full second
  // again either way.
  q.last_publication_mono_ns = mono_now;
}

void publish_progress(QualityState& q, std::uint64_t mono_now, RecorderProgress counts) {
  // The caller's elapsed_s and paused are overwritten here; the remaining counts pass through
  // unchanged.
  counts.elapsed_s = static_cast<double>(saturating_sub(mono_now, q.started_mono_ns)) / 1e9;
  counts.paused = false;
  q.progress.send(std::move(counts));
}

void encoder_tick(QualityState& q, std::uint64_t wall_now, std::uint64_t mono_now, const RecorderProgress& counts) {
  // The stall check runs on every tick, ahead of the one-second limit, and a new stall bypasses
  // that limit. A publication triggered by a frame restarts the second as well: after one at 0.6
  // s, the next regular one is due at 1.6 s.
  const bool stalled = check_channel_stalls(q.status, wall_now, q.windows);
  if (!stalled && saturating_sub(mono_now, q.last_publication_mono_ns) < kNsPerSecond) return;
  publish_quality_snapshot(q, wall_now, mono_now);
  publish_progress(q, mono_now, counts);
}

QualitySummary quality_summary(const QualityState& q) {
  QualitySummary s;
  for (const auto& [id, w] : q.windows) {
    s.frames_received += w.frames;
    s.gaps += w.gaps;
    s.mean_drop_rate += w.drop_rate();
  }
  // An unweighted mean: a channel with 10 frames counts as much as one with 10,000.
  if (!q.windows.empty()) s.mean_drop_rate /= static_cast<double>(q.windows.size());
  const auto& st = q.sync_stats;
  if (st.samples > 0) {
    s.mean_sync_offset_ms = static_cast<double>(st.sum_spread_ns) / static_cast<double>(st.samples) / 1e6;
    s.sync_completeness = static_cast<double>(st.complete_samples) / static_cast<double>(st.samples);
  } else {
    // Without sync samples the result depends on whether frames arrived at all: 0.0 for an empty
    // recording, 1.0 when there were frames but nothing to compare.
    s.sync_completeness = q.windows.empty() ? 0.0 : 1.0;
  }
  s.max_sync_offset_ms = static_cast<double>(st.max_spread_ns) / 1e6;
  s.alerts_fired = q.alerts.fired;
  return s;
}

}  // namespace zarn::recording
