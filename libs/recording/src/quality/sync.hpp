#pragma once
// How closely the channels stay together: each channel's latest log time in its slot; when every slot is
// filled (or the oldest held value is 200 ms old) the spread of the held times is one sample.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zarn::recording {

struct SyncWindow {
  std::vector<std::optional<std::uint64_t>> slots;  // one per channel, in configuration order
  static constexpr std::uint64_t kTimeoutNs = 200'000'000;
  explicit SyncWindow(std::size_t channels = 0) : slots(channels) {}
};

struct SyncSample {
  std::size_t channels_present = 0;
  std::uint64_t spread_ns = 0;
};

struct SyncStats {
  std::uint64_t last_spread_ns = 0;
  unsigned __int128 sum_spread_ns = 0;
  std::uint64_t max_spread_ns = 0;
  std::uint64_t samples = 0;
  std::uint64_t complete_samples = 0;
};

// Stores the channel's t in its slot; a sample when that filled the window. A slot out of range is a WARN
// naming the channel, and nothing else.
std::optional<SyncSample> sync_window_push(SyncWindow& w, std::size_t slot, std::uint64_t t, std::uint16_t channel_id);
// The sample of the values held (the window empties).
SyncSample compute_sync_stats(SyncWindow& w);
// A sample of what is held when its oldest value is more than 200 ms before now.
std::optional<SyncSample> check_sync_timeout(SyncWindow& w, std::uint64_t now);
void record_sync_sample(SyncStats& stats, const SyncSample& sample, std::size_t channels);

}  // namespace zarn::recording
