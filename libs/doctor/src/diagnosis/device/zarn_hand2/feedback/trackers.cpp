/*
 * Turns the hand's two feedback topics into per-joint records with arrival times that callers can
 * query for age, freshness and enabled state. Polling drains a subscription and passes each frame
 * to take_frame, which rejects a faulty frame whole or merges its joints into the tracker. A
 * rejected frame does not fail the poll but leaves a text in the tracker's error, so callers check
 * first_feedback_error after polling. While pairing is on, accepted frames that reach the queues
 * are joined by sequence number in pair_feedback.
 */
#include "zarn/doctor/diagnosis/device/zarn_hand2/feedback/trackers.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/sdk/hand/zh2_joints.hpp"

namespace zarn::doctor::feedback {
namespace {

using core::schemas::JointDiagnosticsFrame;
using core::schemas::JointStateFrame;
constexpr std::string_view kStates = "joint_states";
constexpr std::string_view kDiagnostics = "joint_diagnostics";

bool finite(float a, float b, float c) { return std::isfinite(a) && std::isfinite(b) && std::isfinite(c); }

// The checks every frame of either topic passes before it is taken: the first failure's text.
template <class Frame>
std::optional<std::string> frame_fault(std::string_view topic, bool right_hand, const Frame& frame) {
  if (auto e = check_frame_id(topic, right_hand, frame.header.frame_id)) return e;
  if (frame.num_joints != frame.joints.size()) {
    return fmt::format("{} num_joints={} but decoded {} entries", topic, frame.num_joints, frame.joints.size());
  }
  // A nid must map to a joint before seen is indexed with it. A second entry for the same joint
  // fails too, so the size of a checked frame equals the number of distinct joints in it.
  JointFlags seen{};
  for (const auto& e : frame.joints) {
    const auto joint = sdk::zh2::zh2_joint_index(e.nid);
    if (!joint) return fmt::format("{} contains unexpected nid {}", topic, e.nid);
    bool ok = !seen[*joint];
    if constexpr (std::is_same_v<Frame, JointStateFrame>) ok = ok && finite(e.position, e.velocity, e.effort);
    else ok = ok && finite(e.current, e.vbus_v_fb, e.mcu_temp_c_fb);
    if (!ok) return fmt::format("{} contains duplicate or non-finite {}", topic, joint_name(*joint));
    seen[*joint] = true;
  }
  return std::nullopt;
}

bool within(const std::optional<TimePoint>& t, TimePoint now, Duration limit) { return t && now - *t <= limit; }

template <class Queue, class Sample>
void enqueue(Queue& queue, Sample sample, std::optional<std::string>& error, std::string_view topic) {
  // A full queue gives up its oldest sample to keep the newest, and the loss is recorded as an
  // error because a pair may now be missing. Later good frames do not clear that text.
  if (queue.size() >= kPairingCapacity) {
    queue.pop_front();
    error = fmt::format("{} pairing queue overflowed", topic);
  }
  queue.push_back(std::move(sample));
}

template <class Tracker>
std::expected<void, std::string> drain(Tracker& tracker, std::string_view topic) {
  if (!tracker.subscription) return std::unexpected(fmt::format("{} subscription unavailable", topic));
  for (;;) {
    auto frame = tracker.subscription->try_recv();
    if (!frame) {
      // NoData is the normal end of the drain. Any other receive error is returned, but frames
      // taken earlier in the same call stay merged.
      if (frame.error().kind == sdk::SdkErrorKind::NoData) return {};
      return std::unexpected(fmt::format("{} receive failed: {}", topic, frame.error().to_string()));
    }
    take_frame(tracker, *frame);
  }
}

bool every_joint_fresh(const std::array<std::optional<TimePoint>, kHandJoints>& received, TimePoint now,
                       Duration limit) {
  for (const auto& t : received) {
    if (!within(t, now, limit)) return false;
  }
  return true;
}

}  // namespace

Clock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// Four joints share an F number and S counts from 1: joint 0 gives F0S1, and joint 7 gives 7 / 4 =
// 1 and 7 % 4 + 1 = 4, so F1S4.
std::string joint_name(std::size_t joint) { return fmt::format("F{}S{}", joint / 4, joint % 4 + 1); }

JointStateTracker::JointStateTracker(sdk::Subscription<JointStateFrame> s, bool right, Clock c)
    : subscription(std::move(s)), clock(std::move(c)), right_hand(right) {}

JointDiagnosticsTracker::JointDiagnosticsTracker(sdk::Subscription<JointDiagnosticsFrame> s, bool right, Clock c)
    : subscription(std::move(s)), clock(std::move(c)), right_hand(right) {}

std::expected<Feedback, std::string> open_feedback(const sdk::Device& hand, bool right_hand, Clock clock) {
  auto states = sdk::device_subscribe_typed<JointStateFrame>(hand, kStates);
  if (!states) return std::unexpected(fmt::format("failed to subscribe joint_states: {}", states.error().to_string()));
  auto diagnostics = sdk::device_subscribe_typed<JointDiagnosticsFrame>(hand, kDiagnostics);
  if (!diagnostics) {
    // The first subscription is already open here and will not reach the caller, so it is released
    // before the error returns.
    states->release();
    return std::unexpected(fmt::format("failed to subscribe joint_diagnostics: {}", diagnostics.error().to_string()));
  }
  return Feedback{JointStateTracker(std::move(*states), right_hand, clock),
                  JointDiagnosticsTracker(std::move(*diagnostics), right_hand, clock)};
}

void release_feedback(JointStateTracker& states) { states.subscription.reset(); }
void release_feedback(JointDiagnosticsTracker& diagnostics) { diagnostics.subscription.reset(); }

std::expected<void, std::string> poll_joint_states(JointStateTracker& tracker) { return drain(tracker, kStates); }
std::expected<void, std::string> poll_joint_diagnostics(JointDiagnosticsTracker& tracker) {
  return drain(tracker, kDiagnostics);
}

void take_frame(JointStateTracker& t, const JointStateFrame& frame) {
  // The whole frame is checked before any measured value changes, so a bad entry at the end cannot
  // leave half a frame merged.
  if (auto e = frame_fault(kStates, t.right_hand, frame)) {
    t.error = std::move(e);
    return;
  }
  // An empty frame passes the checks but changes nothing here, so present and frame_time keep
  // describing the last frame that carried joints.
  if (frame.joints.empty()) return;
  const TimePoint now = t.clock();
  // present describes this frame alone, whereas positions and received keep older values for
  // joints the frame leaves out.
  t.present = {};
  for (const auto& e : frame.joints) {
    const std::size_t j = *sdk::zh2::zh2_joint_index(e.nid);
    t.positions[j] = e.position;
    t.velocities[j] = e.velocity;
    t.efforts[j] = e.effort;
    t.received[j] = now;
    t.present[j] = true;
  }
  track_sequence(t.sequence, frame.header.seq);
  t.frame_time = now;
  t.seq = frame.header.seq;
  // Freshness is judged for all joints, so one missing from this frame stays fresh until its own
  // last arrival is too old.
  for (std::size_t j = 0; j < kHandJoints; ++j) t.fresh[j] = within(t.received[j], now, kJointStateFreshness);
  if (t.pairing) enqueue(t.queue, JointStateSample{now, t.positions, t.present, frame.header.seq}, t.error, kStates);
}

void take_frame(JointDiagnosticsTracker& t, const JointDiagnosticsFrame& frame) {
  if (auto e = frame_fault(kDiagnostics, t.right_hand, frame)) {
    t.error = std::move(e);
    return;
  }
  const TimePoint now = t.clock();
  t.present = {};
  JointVector currents;
  // Currents start as NaN for each frame, so a joint the frame omits shows no current instead of
  // an earlier one. Status words and error codes do carry over.
  currents.fill(std::numeric_limits<double>::quiet_NaN());
  for (const auto& e : frame.joints) {
    const std::size_t j = *sdk::zh2::zh2_joint_index(e.nid);
    t.received[j] = now;
    t.status_words[j] = e.status_word;
    t.error_codes[j] = e.error_code_current;
    currents[j] = e.current;
    t.present[j] = true;
    // The watch keeps the first fault: later joints and frames still update the records above but
    // cannot replace the text. For a joint that is both out of Enabled and reporting a blocking
    // code, the state is what gets named.
    if (!t.watch || t.watch_error) continue;
    if (!is_enabled(e.status_word)) {
      t.watch_error = fmt::format("{} left Enabled state", joint_name(j));
    } else if (e.error_code_current >= kBlockingErrorCode) {
      t.watch_error = fmt::format("blocking firmware error on {}: 0x{:04X}", joint_name(j), e.error_code_current);
    }
  }
  track_sequence(t.sequence, frame.header.seq);
  t.frame_time = now;
  if (t.pairing) {
    enqueue(t.queue, DiagnosticsSample{currents, t.status_words, t.error_codes, frame.header.seq, t.present}, t.error,
            kDiagnostics);
  }
  // With unknown and duplicate nids rejected, kHandJoints entries mean each status word was
  // refreshed by this very frame. A partial frame does not count, since its other words would be
  // old.
  if (frame.joints.size() == kHandJoints && std::ranges::none_of(t.status_words, is_enabled)) {
    saturating_increment(t.complete_disabled);
  }
}

JointStateSnapshot latest_joint_state(const JointStateTracker& t) {
  JointStateSnapshot s{t.frame_time, t.positions, t.velocities, t.efforts, t.seq, {}};
  const TimePoint now = t.clock();
  // Freshness is worked out again at the time of the call, because the tracker's own flags date
  // from the last accepted frame and would hide a stream that has stopped.
  for (std::size_t j = 0; j < kHandJoints; ++j) s.fresh[j] = within(t.received[j], now, kJointStateFreshness);
  return s;
}

std::optional<Duration> joint_state_age(const JointStateTracker& t) {
  if (!t.frame_time) return std::nullopt;
  return t.clock() - *t.frame_time;
}

std::optional<Duration> diagnostics_age(const JointDiagnosticsTracker& t) {
  if (!t.frame_time) return std::nullopt;
  return t.clock() - *t.frame_time;
}

bool all_joints_fresh(const JointStateTracker& t) { return every_joint_fresh(t.received, t.clock(), kJointStateFreshness); }

bool all_diagnostics_fresh(const JointDiagnosticsTracker& t) {
  return every_joint_fresh(t.received, t.clock(), kDiagnosticsFreshness);
}

// Looks at the joints of the last accepted frame, so false can also mean that no frame has come or
// that joints were missing. all_joints_disabled therefore asks for every joint to be present as
// well.
bool any_joint_enabled(const JointDiagnosticsTracker& t) {
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    if (t.present[j] && is_enabled(t.status_words[j])) return true;
  }
  return false;
}

bool all_joints_disabled(const JointDiagnosticsTracker& t) {
  return std::ranges::all_of(t.present, std::identity{}) && !any_joint_enabled(t);
}

bool all_joints_enabled(const JointDiagnosticsTracker& t) {
  return all_diagnostics_fresh(t) && std::ranges::all_of(t.status_words, is_enabled);
}

void arm_diagnostics_watch(JointDiagnosticsTracker& t) {
  t.watch = true;
  t.error.reset();
  t.watch_error.reset();
}

std::optional<std::string> diagnostics_fault(const JointDiagnosticsTracker& t) {
  if (t.watch_error) return t.watch_error;
  if (!all_joints_enabled(t)) {
    return fmt::format("joint_diagnostics no longer reports all {} joints Enabled", kHandJoints);
  }
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    if (t.error_codes[j] >= kBlockingErrorCode) {
      return fmt::format("blocking firmware error on {}: 0x{:04X}", joint_name(j), t.error_codes[j]);
    }
  }
  return std::nullopt;
}

// Switching in either direction empties the queue, so samples from an earlier pairing period
// cannot meet new ones.
void set_pairing(JointStateTracker& t, bool on) {
  t.pairing = on;
  t.queue.clear();
}

void set_pairing(JointDiagnosticsTracker& t, bool on) {
  t.pairing = on;
  t.queue.clear();
}

FeedbackPairing pair_feedback(JointStateTracker& states, JointDiagnosticsTracker& diagnostics) {
  auto r = pair_by_sequence(states.queue, diagnostics.queue);
  FeedbackPairing out{{}, r.paired, r.joint_states_dropped, r.diagnostics_dropped};
  out.pairs.reserve(r.pairs.size());
  for (const auto& [s, d] : r.pairs) {
    FeedbackPair p{s.seq, s.received, s.positions, d.currents, d.status_words, d.error_codes, {}};
    // A joint counts only if both frames carried it; otherwise its values in the pair may be
    // carried over or NaN.
    for (std::size_t j = 0; j < kHandJoints; ++j) p.present[j] = s.present[j] && d.present[j];
    out.pairs.push_back(p);
  }
  return out;
}

std::optional<std::string> first_feedback_error(const JointStateTracker& states,
                                                const JointDiagnosticsTracker& diagnostics) {
  return first_present_text(states.error, diagnostics.error);
}

}  // namespace zarn::doctor::feedback
