// The feedback trackers on the real typed subscriptions of a simulated ZH2: its own frames, frames scripted into its
// realtime_stream, and its switches; times from a test clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "zarn/doctor/diagnosis/device/zarn_hand2/feedback/trackers.hpp"
#include "zarn/sdk/hand/hand_access.hpp"
#include "zarn/sim/hand_control.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::doctor::feedback {
namespace {

using namespace std::chrono_literals;
using core::schemas::RealtimeStreamEntry;
using core::schemas::RealtimeStreamFrame;

// A clock that stands still until the test moves it.
struct TestClock {
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(std::chrono::steady_clock::now());
  Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(Duration d) const { *now += d; }
};

struct Hand {
  std::unique_ptr<sim::test::SimDevice> d;
  std::shared_ptr<sim::HandControl> control;
  TestClock time;
  std::optional<Feedback> fb;
};

Hand hand(std::function<void(sim::HandControl&)> fit = {}) {
  Hand h;
  h.d = sim::test::connect_sim_device(sim::DeviceType::Zh2, {.setup = [&](sim::DeviceModel& m) {
                                        if (fit) fit(*sim::fitted_hand_control(m));
                                      }});
  if (!h.d) return h;
  h.control = sim::fitted_hand_control(h.d->sim->model());
  auto fb = open_feedback(*h.d->device, true, h.time.clock());
  EXPECT_TRUE(fb.has_value()) << (fb ? "" : fb.error());
  if (fb) h.fb.emplace(std::move(*fb));
  return h;
}

void poll(Feedback& fb) {
  ASSERT_TRUE(poll_joint_states(fb.states).has_value());
  ASSERT_TRUE(poll_joint_diagnostics(fb.diagnostics).has_value());
}

// Polls both topics every 2 ms until `done` holds (generous deadline).
bool poll_until(Feedback& fb, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!poll_joint_states(fb.states) || !poll_joint_diagnostics(fb.diagnostics)) return false;
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Until both topics have accepted `n` more sequence numbers than now, the same last one.
bool frames_pass(Feedback& fb, std::uint32_t n) {
  const auto last = [](const SequenceTracker& t) { return t.last.value_or(0); };
  const std::uint32_t from = last(fb.states.sequence);
  return poll_until(fb, [&] {
    return fb.states.sequence.last && last(fb.states.sequence) - from >= n &&
           fb.diagnostics.sequence.last == fb.states.sequence.last;
  });
}

// Takes joint-states frames one at a time, the diagnostics polled beside them, until `done` holds after one
// (generous deadline): for the checks that must see the very frame where something changes, however many frames
// a slow host let pile up meanwhile.
bool take_states_until(Feedback& fb, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto frame = fb.states.subscription->try_recv();
    if (!frame) {
      if (frame.error().kind != sdk::SdkErrorKind::NoData) return false;
      std::this_thread::sleep_for(2ms);
      continue;
    }
    take_frame(fb.states, *frame);
    if (!poll_joint_diagnostics(fb.diagnostics)) return false;
    if (done()) return true;
  }
  return false;
}

// The first joint-states frame that does not move the last number on by one (the first one a sequence switch
// changed, however many from before the switch were still on their way): how far it moved it, 0 when stale.
std::optional<std::uint32_t> switched_frame(Feedback& fb) {
  auto last = fb.states.sequence.last;
  const std::uint64_t stale = fb.states.sequence.stale;
  std::optional<std::uint32_t> moved;
  const bool seen = take_states_until(fb, [&] {
    if (fb.states.sequence.stale != stale) moved = 0;
    else if (last && *fb.states.sequence.last != *last + 1) moved = *fb.states.sequence.last - *last;
    last = fb.states.sequence.last;
    return moved.has_value();
  });
  return seen ? moved : std::nullopt;
}

// Whether the topic's last number is `seq` or newer.
bool reached(const SequenceTracker& t, std::uint32_t seq) { return t.last && !sequence_newer(seq, *t.last); }

// Until the queue being filled holds five and both topics stand at the same last number: both queues then end
// at the same frame.
template <class Queue>
bool queues_meet(Feedback& fb, const Queue& filling) {
  return poll_until(fb, [&] {
    return filling.size() >= 5 && fb.states.sequence.last && fb.diagnostics.sequence.last == fb.states.sequence.last;
  });
}

RealtimeStreamFrame healthy_frame(std::uint32_t seq, std::uint32_t status_word = 0x0001) {  // disabled
  RealtimeStreamFrame f{{seq, 0, "r_wrist"}, 20, {}};
  for (std::uint8_t j = 0; j < 20; ++j) {
    RealtimeStreamEntry e;
    e.nid = static_cast<std::uint8_t>(5 * (j / 4) + j % 4 + 1);
    e.status_word = status_word;
    e.pos_rad_jnt_fb = 0.1f * j;
    e.vbus_v_fb = 24.0f;
    e.mcu_temp_c_fb = 38.0f;
    f.joints.push_back(e);
  }
  return f;
}

TEST(FeedbackTrackers, EveryFrameIsCheckedInOrderAndABadOneBecomesTheStickyError) {
  auto h = hand();
  ASSERT_TRUE(h.fb);
  auto& fb = *h.fb;
  ASSERT_TRUE(poll_until(fb, [&] { return all_joints_fresh(fb.states) && all_diagnostics_fresh(fb.diagnostics); }));
  EXPECT_EQ(first_feedback_error(fb.states, fb.diagnostics), std::nullopt) << "the hand's own frames pass";

  const auto with = [](std::function<void(RealtimeStreamFrame&)> change) {
    auto f = healthy_frame(1);
    change(f);
    return f;
  };
  const struct {
    const char* name;
    RealtimeStreamFrame frame;
    std::string states_error, diagnostics_error;  // empty: none
  } cases[] = {
      {"a left frame on a right hand", with([](auto& f) { f.header.frame_id = "l_wrist"; }),
       "joint_states frame_id l_wrist does not match expected r_wrist",
       "joint_diagnostics frame_id l_wrist does not match expected r_wrist"},
      {"nid 5", with([](auto& f) { f.joints[4].nid = 5; }), "joint_states contains unexpected nid 5",
       "joint_diagnostics contains unexpected nid 5"},
      {"nid 10", with([](auto& f) { f.joints[0].nid = 10; }), "joint_states contains unexpected nid 10",
       "joint_diagnostics contains unexpected nid 10"},
      {"nid 25", with([](auto& f) { f.joints[19].nid = 25; }), "joint_states contains unexpected nid 25",
       "joint_diagnostics contains unexpected nid 25"},
      {"nid 26", with([](auto& f) { f.joints[19].nid = 26; }), "joint_states contains unexpected nid 26",
       "joint_diagnostics contains unexpected nid 26"},
      {"a joint twice", with([](auto& f) { f.joints[1].nid = 1; }), "joint_states contains duplicate or non-finite F0S1",
       "joint_diagnostics contains duplicate or non-finite F0S1"},
      {"NaN position of nid 24", with([](auto& f) { f.joints[19].pos_rad_jnt_fb = NAN; }),
       "joint_states contains duplicate or non-finite F4S4", ""},
      {"infinite temperature", with([](auto& f) { f.joints[2].mcu_temp_c_fb = INFINITY; }), "",
       "joint_diagnostics contains duplicate or non-finite F0S3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fb.states.error.reset();
    fb.diagnostics.error.reset();
    h.control->script_frames({c.frame});
    ASSERT_TRUE(poll_until(fb, [&] {
      return (c.states_error.empty() || fb.states.error) && (c.diagnostics_error.empty() || fb.diagnostics.error);
    }));
    ASSERT_TRUE(frames_pass(fb, 3)) << "both topics past the scripted frame, on the hand's own frames";
    EXPECT_EQ(fb.states.error.value_or(""), c.states_error);
    EXPECT_EQ(fb.diagnostics.error.value_or(""), c.diagnostics_error);
    EXPECT_EQ(first_feedback_error(fb.states, fb.diagnostics),
              c.states_error.empty() ? c.diagnostics_error : c.states_error);
  }

  SCOPED_TRACE("a num_joints that disagrees with the entries (the SDK sets it from them, so only directly)");
  fb.states.error.reset();
  core::schemas::JointStateFrame direct{{9, 0, "r_wrist"}, 19, std::vector<core::schemas::JointStateEntry>(20)};
  for (std::uint8_t j = 0; j < 20; ++j) direct.joints[j].nid = static_cast<std::uint8_t>(5 * (j / 4) + j % 4 + 1);
  take_frame(fb.states, direct);
  EXPECT_EQ(fb.states.error, "joint_states num_joints=19 but decoded 20 entries");
}

TEST(FeedbackTrackers, SequenceNumbersRepeatedOrOlderAreCountedAndAGapIsTaken) {
  auto h = hand([](sim::HandControl& c) { EXPECT_EQ(c.apply("seq", "offset:4294966900"), "ok"); });
  ASSERT_TRUE(h.fb);
  auto& fb = *h.fb;
  ASSERT_TRUE(poll_until(fb, [&] { return fb.states.sequence.last.has_value(); }));
  EXPECT_GT(fb.states.seq, 0xF0000000u) << "near the wrap";
  ASSERT_TRUE(poll_until(fb, [&] { return fb.states.seq < 1000; })) << "across 0xFFFFFFFF to 0";
  EXPECT_EQ(fb.states.sequence.stale, 0u);
  EXPECT_EQ(fb.diagnostics.sequence.stale, 0u);

  const struct {
    const char* seq_switch;
    std::uint64_t stale;
    std::uint32_t moved;  // how far the first switched frame moves the last number
  } cases[] = {{"repeat", 1, 0}, {"offset:-5", 5, 0}, {"skip", 0, 2}, {"offset:1000", 0, 1001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq_switch);
    const std::uint64_t before = fb.states.sequence.stale;
    ASSERT_EQ(h.control->apply("seq", c.seq_switch), "ok");
    EXPECT_EQ(switched_frame(fb), c.moved);
    ASSERT_TRUE(frames_pass(fb, 10)) << "the rest of the switched frames taken on both topics";
    EXPECT_EQ(fb.states.sequence.stale - before, c.stale);
    EXPECT_EQ(fb.diagnostics.sequence.stale - before, c.stale);
  }
}

TEST(FeedbackTrackers, PairingBySequenceWithADropOnEachSideAndABoundedQueue) {
  auto h = hand();
  ASSERT_TRUE(h.fb);
  auto& fb = *h.fb;
  ASSERT_TRUE(frames_pass(fb, 1));

  // Joint states queue from earlier on: the diagnostics pair from their first snapshot, older joint states drop.
  // The two topics reach us on streams of their own, one running frames behind the other on a loaded host: the
  // diagnostics queue begins once the diagnostics stream has passed the fifth queued state, so those five drop.
  set_pairing(fb.states, true);
  ASSERT_TRUE(poll_until(fb, [&] {
    return fb.states.queue.size() >= 5 && reached(fb.diagnostics.sequence, fb.states.queue[4].seq);
  }));
  set_pairing(fb.diagnostics, true);
  ASSERT_TRUE(queues_meet(fb, fb.diagnostics.queue));
  const std::size_t diagnostics_queued = fb.diagnostics.queue.size();
  auto r = pair_feedback(fb.states, fb.diagnostics);
  EXPECT_GE(r.joint_states_dropped, 5u);
  EXPECT_EQ(r.diagnostics_dropped, 0u);
  EXPECT_EQ(r.paired, diagnostics_queued) << "every diagnostics snapshot has its joint state";
  EXPECT_EQ(r.pairs.size(), r.paired);
  for (std::size_t i = 1; i < r.pairs.size(); ++i) EXPECT_EQ(r.pairs[i].seq, r.pairs[i - 1].seq + 1) << "in order";
  ASSERT_FALSE(r.pairs.empty());
  EXPECT_TRUE(std::ranges::all_of(r.pairs.back().present, std::identity{}));
  EXPECT_NEAR(r.pairs.back().currents[0], 0.0, 0.1) << "a disabled hand draws no current";

  // The other way round, by the same rule.
  set_pairing(fb.states, false);
  set_pairing(fb.diagnostics, true);
  ASSERT_TRUE(poll_until(fb, [&] {
    return fb.diagnostics.queue.size() >= 5 && reached(fb.states.sequence, fb.diagnostics.queue[4].seq);
  }));
  set_pairing(fb.states, true);
  ASSERT_TRUE(queues_meet(fb, fb.states.queue));
  const std::size_t states_queued = fb.states.queue.size();
  r = pair_feedback(fb.states, fb.diagnostics);
  EXPECT_EQ(r.joint_states_dropped, 0u);
  EXPECT_GE(r.diagnostics_dropped, 5u);
  EXPECT_EQ(r.paired, states_queued);

  // Never paired: a full queue is no fault, the 257th snapshot pushes the oldest out. Frame by frame, since a slow
  // host can hand over dozens at once. Both queues begin at the same frame, and the diagnostics are asked to have
  // overflowed once their stream has caught up with the joint states'.
  set_pairing(fb.states, true);
  set_pairing(fb.diagnostics, true);
  ASSERT_TRUE(take_states_until(fb, [&] { return fb.states.queue.size() == kPairingCapacity; }));
  EXPECT_EQ(fb.states.error, std::nullopt);
  const std::uint32_t oldest = fb.states.queue.front().seq;
  ASSERT_TRUE(take_states_until(fb, [] { return true; }));
  EXPECT_NE(fb.states.queue.front().seq, oldest);
  EXPECT_EQ(fb.states.queue.size(), kPairingCapacity);
  EXPECT_EQ(fb.states.error, "joint_states pairing queue overflowed");
  ASSERT_TRUE(poll_until(fb, [&] { return fb.diagnostics.sequence.last == fb.states.sequence.last; }));
  EXPECT_EQ(fb.diagnostics.error, "joint_diagnostics pairing queue overflowed");
}

TEST(FeedbackTrackers, TheWatchKeepsItsFirstFaultAndTheFaultTexts) {
  auto h = hand();
  ASSERT_TRUE(h.fb);
  auto& fb = *h.fb;
  ASSERT_TRUE(poll_until(fb, [&] { return all_joints_disabled(fb.diagnostics); }));
  EXPECT_FALSE(any_joint_enabled(fb.diagnostics));
  EXPECT_EQ(diagnostics_fault(fb.diagnostics), "joint_diagnostics no longer reports all 20 joints Enabled");

  ASSERT_TRUE(sdk::motor_enable(*h.d->device).has_value());
  ASSERT_TRUE(poll_until(fb, [&] { return all_joints_enabled(fb.diagnostics); }));
  EXPECT_TRUE(any_joint_enabled(fb.diagnostics));
  EXPECT_FALSE(all_joints_disabled(fb.diagnostics));
  EXPECT_EQ(diagnostics_fault(fb.diagnostics), std::nullopt);

  // F1S2 is node 7. With the watch off, the fault is read from the stored codes.
  h.d->sim->model().set_joint_error_code(7, 0x1000);
  ASSERT_TRUE(poll_until(fb, [&] { return fb.diagnostics.error_codes[5] == 0x1000; }));
  EXPECT_EQ(fb.diagnostics.watch_error, std::nullopt);
  EXPECT_EQ(diagnostics_fault(fb.diagnostics), "blocking firmware error on F1S2: 0x1000");

  fb.states.error = "old";
  arm_diagnostics_watch(fb.diagnostics);
  EXPECT_EQ(fb.states.error, "old") << "only the diagnostics slots are emptied";
  ASSERT_TRUE(poll_until(fb, [&] { return fb.diagnostics.watch_error.has_value(); }));
  EXPECT_EQ(fb.diagnostics.watch_error, "blocking firmware error on F1S2: 0x1000");
  ASSERT_TRUE(sdk::motor_disable(*h.d->device).has_value());
  ASSERT_TRUE(poll_until(fb, [&] { return all_joints_disabled(fb.diagnostics); }));
  EXPECT_EQ(diagnostics_fault(fb.diagnostics), "blocking firmware error on F1S2: 0x1000") << "the first fault wins";

  h.d->sim->model().set_joint_error_code(7, 0);
  arm_diagnostics_watch(fb.diagnostics);
  ASSERT_TRUE(poll_until(fb, [&] { return fb.diagnostics.watch_error.has_value(); }));
  EXPECT_EQ(fb.diagnostics.watch_error, "F0S1 left Enabled state") << "the first joint of the frame";
}

TEST(FeedbackTrackers, FreshnessOnTheTrackersClock) {
  auto h = hand();
  ASSERT_TRUE(h.fb);
  auto& fb = *h.fb;
  EXPECT_EQ(joint_state_age(fb.states), std::nullopt);
  EXPECT_FALSE(all_joints_fresh(fb.states)) << "never received";
  ASSERT_TRUE(poll_until(fb, [&] { return all_joints_fresh(fb.states) && all_diagnostics_fresh(fb.diagnostics); }));
  poll(fb);
  const auto snapshot = latest_joint_state(fb.states);
  EXPECT_EQ(snapshot.seq, fb.states.seq);
  EXPECT_TRUE(std::ranges::all_of(snapshot.fresh, std::identity{}));

  // No poll from here on: only the clock moves.
  h.time.advance(kJointStateFreshness);
  EXPECT_TRUE(all_joints_fresh(fb.states));
  EXPECT_EQ(joint_state_age(fb.states), kJointStateFreshness);
  h.time.advance(1ns);
  EXPECT_FALSE(all_joints_fresh(fb.states));
  EXPECT_FALSE(latest_joint_state(fb.states).fresh[0]);
  EXPECT_TRUE(all_diagnostics_fresh(fb.diagnostics));
  h.time.advance(kDiagnosticsFreshness - kJointStateFreshness - 1ns);
  EXPECT_TRUE(all_diagnostics_fresh(fb.diagnostics));
  EXPECT_EQ(diagnostics_age(fb.diagnostics), kDiagnosticsFreshness);
  h.time.advance(1ns);
  EXPECT_FALSE(all_diagnostics_fresh(fb.diagnostics));
  EXPECT_FALSE(all_joints_enabled(fb.diagnostics));
}

TEST(FeedbackTrackers, AReleasedSubscriptionAndAFailedSecondSubscribe) {
  auto h = hand();
  ASSERT_TRUE(h.fb);
  release_feedback(h.fb->states);
  release_feedback(h.fb->diagnostics);
  EXPECT_EQ(poll_joint_states(h.fb->states).error(), "joint_states subscription unavailable");
  EXPECT_EQ(poll_joint_diagnostics(h.fb->diagnostics).error(), "joint_diagnostics subscription unavailable");

  // A ZG1 glove has neither topic: the first subscribe fails.
  auto glove = sim::test::connect_sim_device(sim::DeviceType::Glove);
  ASSERT_TRUE(glove);
  auto none = open_feedback(*glove->device, true);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().starts_with("failed to subscribe joint_states: ")) << none.error();
}

}  // namespace
}  // namespace zarn::doctor::feedback
