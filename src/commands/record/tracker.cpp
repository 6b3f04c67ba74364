/*
 * Turns repeated quality snapshots into notices about channels that stall and come back. A topic
 * that stalls is first pending with its start time; it either resumes and is reported as
 * interrupted, or is confirmed, announced as dropped and reported as recovered once it resumes.
 * All state sits in the tracker passed to each function, so snapshots have to be fed in before
 * stalls are confirmed or flushed.
 */
#include "commands/record/tracker.hpp"

#include <algorithm>

namespace zarn::cli::record {
namespace {

// Whole seconds from `since` to `now`, 0 when `now` is earlier.
std::chrono::seconds whole_seconds_between(Instant since, Instant now) {
  // The fraction is cut off below, so 4.9 s counts as 4 and a stall is never confirmed early.
  if (now <= since) return std::chrono::seconds{0};
  return std::chrono::duration_cast<std::chrono::seconds>(now - since);
}

}  // namespace

ChannelActivityTracker new_channel_activity_tracker(const std::vector<std::string>& required_topics) {
  ChannelActivityTracker t;
  t.required_topics.insert(required_topics.begin(), required_topics.end());
  return t;
}

ChannelActivityTracker new_channel_tracker(const std::vector<std::string>& channel_names) {
  return new_channel_activity_tracker(channel_names);
}

// Only a change of the flag matters. A repeated stall neither restarts the clock nor makes a
// dropped topic pending again, and a topic first seen healthy gives no notice.
std::optional<ChannelNotice> note_channel_status(ChannelActivityTracker& t, std::string_view topic_view, bool stalled,
                                                 Instant now) {
  const std::string topic(topic_view);
  t.seen_topics.insert(topic);
  const auto previous = t.stalled_flags.find(topic);
  const bool changed = previous == t.stalled_flags.end() || previous->second != stalled;
  t.stalled_flags[topic] = stalled;
  if (!changed) return std::nullopt;
  if (stalled) {
    t.stalled_since[topic] = now;
    return std::nullopt;
  }
  // Still pending means the stall ended before it was announced; otherwise an earlier dropped
  // notice is answered with a recovery.
  if (t.stalled_since.erase(topic) > 0) return ChannelNotice{ChannelNotice::Kind::Interrupted, topic};
  if (t.reported_dropped.erase(topic) > 0) return ChannelNotice{ChannelNotice::Kind::Recovered, topic};
  return std::nullopt;
}

std::vector<ChannelNotice> collect_status_notices(ChannelActivityTracker& t, const recording::QualitySnapshot& snapshot,
                                                  Instant now) {
  std::vector<ChannelNotice> out;
  for (const auto& channel : snapshot.channels) {
    if (!channel.topic) continue;
    if (auto notice = note_channel_status(t, *channel.topic, channel.stalled, now)) out.push_back(std::move(*notice));
  }
  return out;
}

// Updates the state but discards the notices, so a recovery seen here is not announced later.
void track_quality_snapshot(ChannelActivityTracker& t, const recording::QualitySnapshot& snapshot, Instant now) {
  (void)collect_status_notices(t, snapshot, now);
}

// Topics are gathered first because announce_dropped erases from the map being walked.
std::vector<ChannelNotice> confirm_stalls(ChannelActivityTracker& t, Instant now) {
  std::vector<std::string> due;
  for (const auto& [topic, since] : t.stalled_since) {
    if (whole_seconds_between(since, now) >= kStallConfirmation) due.push_back(topic);
  }
  return announce_dropped(t, due);  // the map's order is the byte order
}

// Announces pending stalls however short they are.
std::vector<ChannelNotice> flush_stalls(ChannelActivityTracker& t) {
  std::vector<std::string> all;
  for (const auto& entry : t.stalled_since) all.push_back(entry.first);
  return announce_dropped(t, all);
}

std::vector<ChannelNotice> announce_dropped(ChannelActivityTracker& t, const std::vector<std::string>& topics) {
  if (!topics.empty()) t.any_dropped = true;
  std::vector<ChannelNotice> out;
  for (const auto& topic : topics) {
    // A topic that is not pending, or is listed twice, gives no further notice.
    if (t.stalled_since.erase(topic) == 0) continue;
    t.reported_dropped.insert(topic);
    out.push_back(ChannelNotice{ChannelNotice::Kind::Dropped, topic});
  }
  return out;
}

std::vector<std::string> required_dropped_topics(const ChannelActivityTracker& t,
                                                 const std::vector<ChannelNotice>& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) {
    if (n.kind == ChannelNotice::Kind::Dropped && t.required_topics.contains(n.channel)) out.push_back(n.channel);
  }
  return out;
}

// The stalled flags stay set, so a stall still going on is not timed again until its topic has
// resumed.
void forget_pending_stalls(ChannelActivityTracker& t) { t.stalled_since.clear(); }

}  // namespace zarn::cli::record
