// The channel activity tracker as timelines of quality snapshots at injected instants.
#include <gtest/gtest.h>

#include "commands/record/tracker.hpp"

namespace zarn::cli::record {
namespace record_tracker_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using K = ChannelNotice::Kind;

// Step offsets are added to this fixed origin and handed over as the current instant, so no test
// waits on a real clock.
const Instant t0{};

recording::QualitySnapshot snapshot(std::vector<std::pair<std::string, bool>> channels) {
  recording::QualitySnapshot s;
  for (auto& [topic, stalled] : channels) {
    recording::ChannelStatus status;
    status.topic = topic;
    status.stalled = stalled;
    s.channels.push_back(status);
  }
  return s;
}

// One step of a timeline: a snapshot (or a 1 s check, or a flush) at an offset, and what it must give.
struct Step {
  // Counted from t0, not from the previous step, so two steps may share an instant and a later
  // step may even lie earlier in time.
  std::chrono::milliseconds at;
  // Confirm and Flush leave `channels` unread, and Flush takes no instant either: there `at` only
  // labels a failure.
  enum class Do { Snapshot, Confirm, Flush } what;
  std::vector<std::pair<std::string, bool>> channels;
  std::vector<ChannelNotice> expected;
};

// The tracker is taken by reference because what one step leaves pending decides what a later one
// announces. Notices are compared in order, and an empty list demands silence.
void run(const std::string& name, ChannelActivityTracker& t, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    std::vector<ChannelNotice> got;
    switch (s.what) {
      case Step::Do::Snapshot: got = collect_status_notices(t, snapshot(s.channels), t0 + s.at); break;
      case Step::Do::Confirm: got = confirm_stalls(t, t0 + s.at); break;
      case Step::Do::Flush: got = flush_stalls(t); break;
    }
    EXPECT_EQ(got, s.expected) << name << " at " << s.at.count() << " ms";
  }
}

using D = Step::Do;

TEST(ChannelActivityTracker, Timelines) {
  const std::string a = "/ZG1J0001/emf_poses", b = "/ZH2K0002/joint_states", c = "/tf";
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool any_dropped;
  };
  // A stall becomes Dropped once it has lasted 3 s, limit included: set at 0 ms, it is silent at
  // 2999 ms and announced at 3000 ms. One that clears before that gives Interrupted from the
  // clearing snapshot, as from 100 ms to 2100 ms. A flush brings the drop forward, and the check
  // at 5000 ms then stays silent.
  const std::vector<Case> cases = {
      {"a 2 s stall is an interruption",
       {{0ms, D::Snapshot, {{a, false}}, {}},
        {100ms, D::Snapshot, {{a, true}}, {}},
        {1100ms, D::Confirm, {}, {}},
        {2100ms, D::Confirm, {}, {}},
        {2100ms, D::Snapshot, {{a, false}}, {{K::Interrupted, a}}},
        {5000ms, D::Confirm, {}, {}}},
       false},
      {"3.5 s is dropped at the next check, then recovered",
       {{0ms, D::Snapshot, {{a, false}}, {}},
        {0ms, D::Snapshot, {{a, true}}, {}},
        {2999ms, D::Confirm, {}, {}},
        {3000ms, D::Confirm, {}, {{K::Dropped, a}}},
        {3500ms, D::Snapshot, {{a, true}}, {}},
        {4000ms, D::Confirm, {}, {}},
        {4500ms, D::Snapshot, {{a, false}}, {{K::Recovered, a}}},
        {4600ms, D::Snapshot, {{a, false}}, {}}},
       true},
      {"two channels come out sorted",
       {{0ms, D::Snapshot, {{c, true}, {b, true}, {a, true}}, {}},
        {3500ms, D::Confirm, {}, {{K::Dropped, a}, {K::Dropped, b}, {K::Dropped, c}}}},
       true},
      {"a flush announces a young stall",
       {{0ms, D::Snapshot, {{a, false}, {b, false}}, {}},
        {0ms, D::Snapshot, {{a, false}, {b, true}}, {}},
        {1000ms, D::Flush, {}, {{K::Dropped, b}}},
        {5000ms, D::Confirm, {}, {}}},
       true},
      {"a repeated stalled flag keeps its first instant",
       {{0ms, D::Snapshot, {{a, true}}, {}},
        {2000ms, D::Snapshot, {{a, true}}, {}},
        {3000ms, D::Confirm, {}, {{K::Dropped, a}}}},
       true},
      {"a first status stalled is pending",
       {{0ms, D::Snapshot, {{a, true}}, {}}, {1500ms, D::Snapshot, {{a, false}}, {{K::Interrupted, a}}}},
       false},
      {"an instant before the stall counts as none",
       {{5000ms, D::Snapshot, {{a, true}}, {}}, {0ms, D::Confirm, {}, {}}, {7999ms, D::Confirm, {}, {}}},
       false},
  };
  for (const auto& c : cases) {
    // `c` is left out of the required topics, yet the sorting case expects its drop: being
    // required does not limit what is tracked.
    auto t = new_channel_activity_tracker({a, b});
    run(c.name, t, c.steps);
    // The flag remembers that a drop happened, so it stays true after Recovered; an interruption
    // alone leaves it false.
    EXPECT_EQ(t.any_dropped, c.any_dropped) << c.name;
  }
}

TEST(ChannelActivityTracker, RequiredTopicsSeenTopicsAndForgetting) {
  auto t = new_channel_tracker({"/a", "/b", "/a"});
  EXPECT_EQ(t.required_topics, (std::set<std::string>{"/a", "/b"})) << "duplicates collapse";
  EXPECT_TRUE(t.seen_topics.empty());

  track_quality_snapshot(t, snapshot({{"/a", true}, {"/x", true}}), t0);
  recording::QualitySnapshot untitled;
  // A stalled status with an empty topic must leave no trace: seen_topics below holds just the two
  // named ones.
  untitled.channels.emplace_back().stalled = true;
  track_quality_snapshot(t, untitled, t0);
  EXPECT_EQ(t.seen_topics, (std::set<std::string>{"/a", "/x"}));

  const auto dropped = confirm_stalls(t, t0 + 3s);
  EXPECT_EQ(required_dropped_topics(t, dropped), std::vector<std::string>{"/a"}) << "/x is not required";
  // Both topics are required, but neither notice is a drop, so the result is empty.
  EXPECT_EQ(required_dropped_topics(t, {{K::Recovered, "/b"}, {K::Interrupted, "/a"}}), std::vector<std::string>{});

  // After the teleoperation ends no stall is announced any more.
  track_quality_snapshot(t, snapshot({{"/b", false}}), t0 + 4s);
  // The flag turns on after a healthy status, so a stall of /b is pending here and the silence
  // below comes from forgetting it.
  track_quality_snapshot(t, snapshot({{"/b", true}}), t0 + 4s);
  forget_pending_stalls(t);
  EXPECT_EQ(flush_stalls(t), std::vector<ChannelNotice>{});
  EXPECT_EQ(announce_dropped(t, {"/b"}), std::vector<ChannelNotice>{}) << "no longer pending";
}

}  // namespace
}  // namespace record_tracker_test
}  // namespace zarn::cli::record
