/*
 * Tracks for each registered channel whether it has started, stalled or resumed.
 * note_channel_frame handles arriving frames, and check_channel_stalls looks for silence from the
 * arrival times in the quality windows. Both return true on a state change, which lets the caller
 * publish at once.
 */
#include "channel_status.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarn::recording {

void register_channel_status(ChannelStatusTable& table, std::uint16_t channel_id) {
  table.entries[channel_id] = ChannelStatusEntry{};
}

bool note_channel_frame(ChannelStatusTable& table, std::uint16_t channel_id, std::uint64_t t) {
  auto it = table.entries.find(channel_id);
  if (it == table.entries.end()) return false;
  auto& e = it->second;
  if (!e.active) {
    e.active = true;
    return true;
  }
  // A frame whose time is not after the moment the stall was noticed leaves the channel stalled;
  // the check also keeps the unsigned subtraction from wrapping. A stall noticed at 2000 ms and
  // ended by a frame at 2600 ms lasts 600 ms, as the silence before detection is not included.
  if (e.stalled && e.stall_start && *e.stall_start < t) {
    e.last_stall_ms = (t - *e.stall_start) / kNsPerMs;
    e.stalled = false;
    e.stall_start.reset();
    return true;
  }
  return false;
}

bool check_channel_stalls(ChannelStatusTable& table, std::uint64_t now,
                          const std::map<std::uint16_t, QualityWindow>& windows) {
  bool any = false;
  for (const auto& [id, w] : windows) {
    auto it = table.entries.find(id);
    // A channel that never delivered can't stall, and one already stalled is skipped so that its
    // start time isn't moved forward.
    if (it == table.entries.end() || !it->second.active || it->second.stalled || w.arrivals.empty()) continue;
    // The configured interval takes precedence; the measured rate serves when there is none.
    const double rate = w.expected_interval_us > 0 ? 1'000'000.0 / static_cast<double>(w.expected_interval_us)
                                                   : quality_rate_hz(w);
    if (stall_timeout_ms(rate) < saturating_sub(now, w.arrivals.back()) / kNsPerMs) {
      it->second.stalled = true;
      it->second.stall_start = now;
      any = true;
    }
  }
  return any;
}

std::uint64_t stall_timeout_ms(double rate_hz) {
  if (!(rate_hz > 0)) return ChannelStatusTable::kMaximumMs;
  // 100 Hz gives 10 ms * 48 = 480 ms. 1000 Hz gives 48 ms, raised to 300, and 5 Hz gives 9600 ms,
  // cut to 5000.
  const double ms = std::ceil(1000.0 / rate_hz * ChannelStatusTable::kFactor);
  // Converting a double too large for the integer type is undefined, so a tiny rate is saturated
  // before the cast.
  const std::uint64_t whole = ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(ms);
  return std::clamp(whole, ChannelStatusTable::kMinimumMs, ChannelStatusTable::kMaximumMs);
}

}  // namespace zarn::recording
