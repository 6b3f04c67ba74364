#include "sync.hpp"

#include <algorithm>
#include <string>

#include "../event.hpp"
#include "window.hpp"

namespace zarn::recording {

std::optional<SyncSample> sync_window_push(SyncWindow& w, std::size_t slot, std::uint64_t t, std::uint16_t channel_id) {
  if (slot >= w.slots.size()) {
    log_event(rt::log::Level::Warn, "zarn_recording::sync", "sync window received out-of-range channel id",
              {{"channel_id", std::to_string(channel_id)}, {"num_channels", std::to_string(w.slots.size())}});
    return std::nullopt;
  }
  w.slots[slot] = t;
  if (std::ranges::all_of(w.slots, [](const auto& s) { return s.has_value(); })) return compute_sync_stats(w);
  return std::nullopt;
}

SyncSample compute_sync_stats(SyncWindow& w) {
  SyncSample sample;
  std::uint64_t lo = 0, hi = 0;
  for (auto& s : w.slots) {
    if (!s) continue;
    lo = sample.channels_present == 0 ? *s : std::min(lo, *s);
    hi = sample.channels_present == 0 ? *s : std::max(hi, *s);
    ++sample.channels_present;
    s.reset();
  }
  sample.spread_ns = hi - lo;
  return sample;
}

std::optional<SyncSample> check_sync_timeout(SyncWindow& w, std::uint64_t now) {
  std::optional<std::uint64_t> oldest;
  for (const auto& s : w.slots) {
    if (s && (!oldest || *s < *oldest)) oldest = *s;
  }
  if (!oldest || saturating_sub(now, *oldest) <= SyncWindow::kTimeoutNs) return std::nullopt;
  return compute_sync_stats(w);
}

void record_sync_sample(SyncStats& stats, const SyncSample& sample, std::size_t channels) {
  stats.last_spread_ns = sample.spread_ns;
  stats.sum_spread_ns += sample.spread_ns;
  stats.max_spread_ns = std::max(stats.max_spread_ns, sample.spread_ns);
  ++stats.samples;
  if (sample.channels_present == channels) ++stats.complete_samples;
}

}  // namespace zarn::recording
