#pragma once
// Which channels have stopped delivering: a channel is stalled once its newest frame is older than a timeout
// that follows its rate, and its next frame ends the stall.

#include <cstdint>
#include <map>
#include <optional>

#include "window.hpp"

namespace zarn::recording {

struct ChannelStatusEntry {
  std::optional<std::uint64_t> stall_start;     // ns
  std::optional<std::uint64_t> last_stall_ms;   // length of the last stall that ended
  bool stalled = false;
  bool active = false;  // has delivered a frame
};

struct ChannelStatusTable {
  std::map<std::uint16_t, ChannelStatusEntry> entries;
  static constexpr double kFactor = 48.0;
  static constexpr std::uint64_t kMinimumMs = 300;
  static constexpr std::uint64_t kMaximumMs = 5000;
};

void register_channel_status(ChannelStatusTable& table, std::uint16_t channel_id);
// Whether the channel's state changed (its first frame, or the end of a stall).
bool note_channel_frame(ChannelStatusTable& table, std::uint16_t channel_id, std::uint64_t t);
// Whether some channel became stalled.
bool check_channel_stalls(ChannelStatusTable& table, std::uint64_t now,
                          const std::map<std::uint16_t, QualityWindow>& windows);
// How long a channel of that rate may stay silent: 48 frame periods, within [300, 5000] ms; 5000 without a rate.
std::uint64_t stall_timeout_ms(double rate_hz);

}  // namespace zarn::recording
