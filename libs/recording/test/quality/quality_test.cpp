// Recording quality as timelines of injected times: windows, stalls, synchronisation, alerts and publications.
#include <gtest/gtest.h>

#include <cmath>

#include "quality/quality_state.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::recording {
namespace quality_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kS = 1'000'000'000;
// The product is 1.7e18 ns, which a 64-bit unsigned integer holds with room for the seconds the
// tests add. Times passed as monotonic subtract this value, so they must not be earlier than it,
// or the subtraction wraps.
constexpr std::uint64_t kEpoch = 1'700'000'000 * kS;  // wall times of the timelines start here

// Both ends of the two watch channels behind a QualityState. The receivers stay here, so a test
// reads what was published by borrowing from the second member of each pair.
struct Publications {
  std::pair<rt::watch::Sender<RecorderProgress>, rt::watch::Receiver<RecorderProgress>> progress =
      rt::watch::channel<RecorderProgress>(RecorderProgress{});
  std::pair<rt::watch::Sender<QualitySnapshot>, rt::watch::Receiver<QualitySnapshot>> quality =
      rt::watch::channel<QualitySnapshot>(QualitySnapshot{});
};

// Moves both senders out of p, so one Publications serves one state. p has to stay alive as long
// as the test reads its receivers.
QualityState state(Publications& p, std::vector<QualityChannel> channels, AlertManager alerts = new_alert_manager()) {
  return new_quality_state(channels, std::move(p.progress.first), std::move(p.quality.first), std::move(alerts), 0);
}

// Frames of one channel every `period` from `from` (wall time = log time, monotonic time = wall - epoch).
void frames(QualityState& q, std::uint16_t id, std::uint64_t from, std::uint64_t period, int count) {
  for (int i = 0; i < count; ++i) {
    const std::uint64_t t = from + static_cast<std::uint64_t>(i) * period;
    quality_note_frame(q, id, t, t, t - kEpoch);
  }
}

TEST(QualityWindow, GapsAgainstTheNominalRate) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::vector<std::uint64_t> ms;  // arrival times
    std::uint64_t gaps;
  };
  // At 100 Hz a frame is due every 10 ms: the 20 ms from 995 to 1015 count as a hole, the 15 ms
  // from 990 to 1005 do not. The first case has a 500 ms hole that ends exactly 1000 ms after the
  // first frame and still falls within the grace second. In the last case the interval is 6001 ms,
  // taken as a break rather than as a gap.
  const Case cases[] = {
      {"holes within the first second", 100, {0, 10, 500, 1000}, 0},
      {"a 20 ms hole after it", 100, {0, 995, 1015, 1025}, 1},
      {"15 ms is not a hole", 100, {0, 990, 1005, 1020}, 0},
      {"no nominal rate", 0, {0, 990, 1500, 3000, 3010}, 0},
      {"the previous frame is more than 5 s back", 100, {0, 990, 6991}, 0},
  };
  for (const auto& c : cases) {
    auto w = new_quality_window(c.rate);
    for (auto ms : c.ms) quality_record_arrival(w, kEpoch + ms * kMs);
    EXPECT_EQ(w.gaps, c.gaps) << c.name;
    EXPECT_EQ(w.frames, c.ms.size()) << c.name;
  }
}

TEST(QualityWindow, RateAndJitter) {
  auto w = new_quality_window(0);
  for (std::uint64_t ms : {0, 10, 20, 30, 70}) quality_record_arrival(w, kEpoch + ms * kMs);
  // Intervals 10, 10, 10 and 40 ms: mean 17500 us, squared deviations 3 x 7500^2 + 22500^2 over 4.
  EXPECT_DOUBLE_EQ(quality_jitter(w), std::sqrt((3 * 7500.0 * 7500.0 + 22500.0 * 22500.0) / 4));
  EXPECT_EQ(quality_rate_hz(w), 0.0) << "within the grace second";
  quality_record_arrival(w, kEpoch + 1070 * kMs);
  // The rate counts intervals, not frames: six arrivals make five intervals over 1.07 s, about
  // 4.67 Hz.
  EXPECT_DOUBLE_EQ(quality_rate_hz(w), 5 / 1.07);
  EXPECT_EQ(quality_jitter(new_quality_window(100)), 0.0);
}

TEST(ChannelStatus, StallTimeouts) {
  // A rate of zero or below gets the same 5000 ms as a slow 5 Hz channel. The 480 ms for 100 Hz is
  // the limit that AStallAndItsEnd approaches and passes.
  const std::pair<double, std::uint64_t> cases[] = {{0, 5000}, {5, 5000}, {100, 480}, {1000, 300}, {-1, 5000}};
  for (auto [rate, ms] : cases) EXPECT_EQ(stall_timeout_ms(rate), ms) << rate;
}

TEST(ChannelStatus, AStallAndItsEnd) {
  Publications p;
  auto q = state(p, {{1, 100, "joint_states"}, {2, 100, "never"}});
  // 200 frames make 199 intervals in 1.99 s, so the measured rate equals the nominal 100 Hz and
  // the time-out is 480 ms by either.
  frames(q, 1, kEpoch, 10 * kMs, 200);  // 0 .. 1990 ms
  const std::uint64_t last = kEpoch + 1990 * kMs;
  struct Tick {
    std::uint64_t after_ms;
    bool stalled;
  };
  // The limit is exclusive: a silence of exactly 480 ms is not yet a stall, and the tick at 500 ms
  // is the first to find one. The tick at 600 ms checks that the stall lasts.
  for (auto [after, stalled] : {Tick{100, false}, Tick{200, false}, Tick{400, false}, Tick{480, false},
                                Tick{500, true}, Tick{600, true}}) {
    encoder_tick(q, last + after * kMs, last + after * kMs - kEpoch, {});
    EXPECT_EQ(q.status.entries[1].stalled, stalled) << after;
    EXPECT_FALSE(q.status.entries[2].stalled) << "a channel that never delivered is never stalled";
  }
  EXPECT_TRUE(p.quality.second.borrow().channels[0].stalled) << "a new stall is published at once";
  frames(q, 1, last + 700 * kMs, 10 * kMs, 1);
  EXPECT_FALSE(q.status.entries[1].stalled);
  EXPECT_EQ(q.status.entries[1].last_stall_ms, 200u);  // from the tick at +500 to the frame at +700
  // No tick has run since the frame at +700 ms, so the values below show that the frame ending a
  // stall publishes by itself, with an age of 0. The list is indexed by position, while
  // status.entries is indexed by channel id.
  const auto snapshot = p.quality.second.borrow();
  ASSERT_EQ(snapshot.channels.size(), 1u) << "the channel that never delivered is not listed";
  EXPECT_EQ(snapshot.channels[0].channel_id, 1);
  EXPECT_EQ(snapshot.channels[0].topic, "joint_states");
  EXPECT_FALSE(snapshot.channels[0].stalled);
  EXPECT_EQ(snapshot.channels[0].last_stall_ms, 200u);
  EXPECT_EQ(snapshot.channels[0].last_frame_age_ms, 0u);
}

TEST(Sync, OneChannelEveryFrameIsACompleteSample) {
  Publications p;
  auto q = state(p, {{1, 0, "a"}});
  frames(q, 1, kEpoch, 10 * kMs, 50);
  EXPECT_EQ(q.sync_stats.samples, 50u);
  EXPECT_EQ(q.sync_stats.complete_samples, 50u);
  EXPECT_EQ(q.sync_stats.max_spread_ns, 0u);
}

TEST(Sync, TwoChannelsOneStops) {
  Publications p;
  auto q = state(p, {{1, 0, "a"}, {2, 0, "b"}});
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t t = kEpoch + static_cast<std::uint64_t>(i) * 10 * kMs;
    quality_note_frame(q, 1, t, t, t - kEpoch);
    quality_note_frame(q, 2, t + 2 * kMs, t + 2 * kMs, t + 2 * kMs - kEpoch);
  }
  // A copy, because the frames that follow go into the same q.sync_stats.
  const SyncStats before = q.sync_stats;
  EXPECT_EQ(before.samples, 20u);
  EXPECT_EQ(before.last_spread_ns, 2 * kMs);
  // Channel 1 goes on alone from +200 to +1190 ms. Its frames neither complete a sample without
  // channel 2 nor close the open window, however old it grows; the next test closes one with
  // flush_stale_sync_window.
  frames(q, 1, kEpoch + 200 * kMs, 10 * kMs, 100);
  EXPECT_EQ(q.sync_stats.samples, before.samples);
  EXPECT_EQ(q.sync_stats.last_spread_ns, before.last_spread_ns);
  EXPECT_EQ(q.sync_stats.sum_spread_ns, before.sum_spread_ns);
}

TEST(Sync, AStaleFlushGivesIncompleteSamples) {
  Publications p;
  auto q = state(p, {{1, 0, "a"}, {2, 0, "b"}, {3, 0, "c"}});
  for (std::uint16_t id : {1, 2, 3}) quality_note_frame(q, id, kEpoch + id * kMs, kEpoch + id * kMs, 0);
  EXPECT_EQ(q.sync_stats.complete_samples, 1u);
  EXPECT_EQ(q.sync_stats.last_spread_ns, 2 * kMs);
  // The third stops; the others deliver once more, then the clock moves on past the time-out.
  for (std::uint16_t id : {1, 2}) quality_note_frame(q, id, kEpoch + 10 * kMs, kEpoch + 10 * kMs, 0);
  // Counted from the two frames at +10 ms, this flush comes after 190 ms and the next one after
  // 201 ms.
  flush_stale_sync_window(q, kEpoch + 200 * kMs);
  EXPECT_EQ(q.sync_stats.samples, 1u) << "200 ms is not more than the time-out";
  flush_stale_sync_window(q, kEpoch + 211 * kMs);
  EXPECT_EQ(q.sync_stats.samples, 2u);
  // Both frames of the incomplete sample came at +10 ms, so its spread is 0 and replaces the 2 ms
  // of the complete one. One complete sample out of two gives the completeness of 0.5.
  EXPECT_EQ(q.sync_stats.last_spread_ns, 0u);
  EXPECT_LT(quality_summary(q).sync_completeness, 1.0);
  EXPECT_DOUBLE_EQ(quality_summary(q).sync_completeness, 0.5);
}

TEST(Sync, AnOutOfRangeSlotIsAWarning) {
  Publications p;
  auto q = state(p, {{1, 0, "a"}, {2, 0, "b"}});
  log::Capture cap;
  sync_on_frame(q, 9, kEpoch);
  EXPECT_EQ(cap.count(log::Level::Warn, "zarn_recording::sync",
                      "sync window received out-of-range channel id channel_id=9 num_channels=2"),
            1u);
  EXPECT_EQ(q.sync_stats.samples, 0u);
}

// One evaluation: its time after kEpoch, the jitter fed in, and the total of alerts fired since
// the manager was made, not the number fired by this step.
struct Evaluation {
  std::uint64_t ms;
  double jitter_us;
  std::uint32_t fired_after;
};

void run(AlertManager& m, std::initializer_list<Evaluation> timeline) {
  for (const auto& e : timeline) {
    // The other two metrics stay at 0, so m.fired moves with the jitter alone.
    evaluate_alerts(m, AlertValues{0.0, 0.0, e.jitter_us}, kEpoch + e.ms * kMs);
    EXPECT_EQ(m.fired, e.fired_after) << "at " << e.ms << " ms";
  }
}

TEST(Alerts, HoldAndCoolDown) {
  auto m = new_alert_manager();
  // Subscribed before the run, since a broadcast receiver gets just what is sent after it joins.
  auto rx = m.alerts.subscribe();
  // The value has to stay high for 1 s, so the first alert comes at 1000 ms. The next may come 30
  // s after that one: not at 30999 ms, but at 31000 ms.
  run(m, {{0, 6000, 0}, {500, 6000, 0}, {1000, 6000, 1}, {2000, 6000, 1}, {30999, 6000, 1}, {31000, 6000, 2},
          {32000, 6000, 2}});
  auto alert = rx.try_recv();
  ASSERT_TRUE(alert && *alert);
  EXPECT_EQ(**alert, (RecordingAlert{"frame_jitter_us", "frame_jitter_us = 6000.0000 exceeded threshold 5000.0000",
                                     6000.0, 5000.0}));
}

TEST(Alerts, ADipRestartsTheHoldButNotTheCoolDown) {
  auto m = new_alert_manager();
  // The dip at 800 ms moves the start of the hold to 900 ms, so the alert comes at 1900 ms instead
  // of 1000 ms. After the second dip, a hold begun anew at 6000 ms would be met by 7000 ms, so
  // what delays the second alert until 31900 ms is the cool-down counted from 1900 ms.
  run(m, {{0, 6000, 0}, {800, 4000, 0}, {900, 6000, 0}, {1500, 6000, 0}, {1900, 6000, 1},  // the hold restarted
          {5000, 5000, 1}, {6000, 6000, 1}, {8000, 6000, 1}, {31899, 6000, 1}, {31900, 6000, 2}});  // the cool-down did not
}

TEST(Alerts, NobodyListeningIsAWarningAndStillCounts) {
  auto m = new_alert_manager();
  log::Capture cap;
  // Two evaluations 1 s apart meet the hold for drop rate and sync offset alike. Each metric fires
  // once and leaves its own warning, and a failed send still adds to m.fired.
  for (std::uint64_t ms : {0, 1000}) evaluate_alerts(m, AlertValues{0.5, 20.0, 0.0}, kEpoch + ms * kMs);
  EXPECT_EQ(m.fired, 2u);
  for (const char* metric : {"frame_drop_rate", "sync_offset_ms"}) {
    EXPECT_EQ(cap.count(log::Level::Warn, "zarn_recording::alert",
                        std::string("Failed to send recording alert: no active receivers (channel closed) metric=") +
                            metric),
              1u);
  }
}

TEST(Publications, TickProgressAndSummary) {
  Publications p;
  auto q = state(p, {{1, 0, "a"}, {2, 0, "b"}});
  EXPECT_EQ(quality_summary(q).sync_completeness, 0.0) << "no window yet";
  frames(q, 1, kEpoch, 10 * kMs, 50);  // 0 .. 490 ms; channel 2 never delivers
  RecorderProgress counts;
  counts.messages_written = 50;
  // The caller supplies the message count; elapsed_s is left unset in counts and is filled in by
  // the tick.
  encoder_tick(q, kEpoch + 900 * kMs, 900 * kMs, counts);
  EXPECT_EQ(p.progress.second.borrow(), RecorderProgress{}) << "less than 1 s since the last publication";
  encoder_tick(q, kEpoch + 1000 * kMs, 1000 * kMs, counts);
  const auto progress = p.progress.second.borrow();
  EXPECT_EQ(progress.messages_written, 50u);
  EXPECT_DOUBLE_EQ(progress.elapsed_s, 1.0);
  EXPECT_FALSE(progress.paused);
  // The same tick published the quality snapshot, stamped with its wall time rather than the
  // monotonic one.
  EXPECT_EQ(p.quality.second.borrow().time_ns, kEpoch + 1000 * kMs);

  const auto s = quality_summary(q);
  EXPECT_EQ(s.frames_received, 50u);
  EXPECT_EQ(s.gaps, 0u);
  EXPECT_EQ(s.sync_completeness, 1.0) << "no sample, but a channel with a window";
  EXPECT_EQ(s.alerts_fired, 0u);
}

}  // namespace
}  // namespace quality_test
}  // namespace zarn::recording
