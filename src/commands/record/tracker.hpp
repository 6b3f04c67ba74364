#pragma once
// Turns the stalled flags of a running recording's quality snapshots into the operator's channel notices. A stall
// is only announced as "dropped" once it has lasted 3 whole seconds; a channel that delivers again sooner was
// "interrupted", one that comes back after being announced "recovered". Instants are handed in, so that every
// case is a timeline.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/record/display.hpp"
#include "zarn/recording/quality.hpp"

namespace zarn::cli::record {

using Instant = std::chrono::steady_clock::time_point;

// How long a stall must last before it is announced as dropped.
inline constexpr std::chrono::seconds kStallConfirmation{3};

struct ChannelActivityTracker {
  std::set<std::string> required_topics;
  std::map<std::string, bool> stalled_flags;
  std::map<std::string, Instant> stalled_since;  // stalls waiting for confirmation
  std::set<std::string> reported_dropped;        // announced as dropped, not back yet
  std::set<std::string> seen_topics;
  bool any_dropped = false;  // never cleared
};

ChannelActivityTracker new_channel_activity_tracker(const std::vector<std::string>& required_topics);
// The same tracker, from a run's channel names (duplicates collapse).
ChannelActivityTracker new_channel_tracker(const std::vector<std::string>& channel_names);

// An interrupted or a recovered notice, or none.
std::optional<ChannelNotice> note_channel_status(ChannelActivityTracker& tracker, std::string_view topic, bool stalled,
                                                 Instant now);
// note_channel_status for every channel of the snapshot, in its order; channels without a topic are skipped.
std::vector<ChannelNotice> collect_status_notices(ChannelActivityTracker& tracker,
                                                  const recording::QualitySnapshot& snapshot, Instant now);
// The same, the notices dropped.
void track_quality_snapshot(ChannelActivityTracker& tracker, const recording::QualitySnapshot& snapshot, Instant now);
// Dropped notices of the stalls that have lasted the confirmation time, sorted by topic.
std::vector<ChannelNotice> confirm_stalls(ChannelActivityTracker& tracker, Instant now);
// Dropped notices of every pending stall, however young, sorted by topic.
std::vector<ChannelNotice> flush_stalls(ChannelActivityTracker& tracker);
// Dropped notices of those topics that are still pending, in the given order.
std::vector<ChannelNotice> announce_dropped(ChannelActivityTracker& tracker, const std::vector<std::string>& topics);
// The topics of the dropped notices that are required, in the notices' order.
std::vector<std::string> required_dropped_topics(const ChannelActivityTracker& tracker,
                                                 const std::vector<ChannelNotice>& notices);
// Forgets the stalls waiting for confirmation (the teleoperation has ended; nothing is announced after it).
void forget_pending_stalls(ChannelActivityTracker& tracker);

}  // namespace zarn::cli::record
