#pragma once
// The thumb-opposition check's view of a ZH2's two feedback topics, "joint_states" and "joint_diagnostics": every
// frame validated, the latest state of each joint kept, sequence numbers and freshness tracked, the Enabled state
// told, faults watched once the hand is armed, and the frames of the two topics paired by sequence number.
//
// Everything runs on the check's one worker thread, without locks: the polls drain the typed subscriptions with
// non-blocking receives until NoData. Times come from the trackers' clock (steady by default; a test's own).
//
//   auto fb = open_feedback(hand, /*right_hand=*/true);
//   poll_joint_states(fb->states);  poll_joint_diagnostics(fb->diagnostics);
//   if (auto e = first_feedback_error(fb->states, fb->diagnostics)) ...   // a frame-level error is fatal
//   arm_diagnostics_watch(fb->diagnostics);  ...  if (auto f = diagnostics_fault(fb->diagnostics)) stop(*f);

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "zarn/core/schemas/joint_feedback.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/feedback/routines.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/subscription/subscription.hpp"

namespace zarn::doctor::feedback {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
// A monotonic clock.
using Clock = std::function<TimePoint()>;
Clock steady_clock();

inline constexpr Duration kJointStateFreshness = std::chrono::milliseconds(50);
inline constexpr Duration kDiagnosticsFreshness = std::chrono::milliseconds(250);
inline constexpr std::size_t kPairingCapacity = 256;
inline constexpr std::uint16_t kBlockingErrorCode = 0x1000;  // error_code_current at or above: a blocking error

using JointFlags = std::array<bool, kHandJoints>;

// Low two bits of the status word 2.
constexpr bool is_enabled(std::uint32_t status_word) { return (status_word & 3u) == 2u; }
// "F0S1" ... "F4S4": the finger from 0, the slot from 1.
std::string joint_name(std::size_t joint);

struct JointStateSample {  // one accepted joint_states frame, for the pairing
  TimePoint received;
  JointVector positions{};
  JointFlags present{};
  std::uint32_t seq = 0;
};

struct DiagnosticsSample {  // one accepted joint_diagnostics frame, for the pairing
  JointVector currents{};   // NaN where the joint was absent
  std::array<std::uint32_t, kHandJoints> status_words{};
  std::array<std::uint16_t, kHandJoints> error_codes{};
  std::uint32_t seq = 0;
  JointFlags present{};
};

struct FeedbackPair {
  std::uint32_t seq = 0;
  TimePoint received;  // the joint-state frame's
  JointVector positions{};
  JointVector currents{};
  std::array<std::uint32_t, kHandJoints> status_words{};
  std::array<std::uint16_t, kHandJoints> error_codes{};
  JointFlags present{};  // present in both frames
};

struct JointStateTracker {
  JointStateTracker(sdk::Subscription<core::schemas::JointStateFrame> subscription, bool right_hand,
                    Clock clock = steady_clock());

  std::optional<sdk::Subscription<core::schemas::JointStateFrame>> subscription;  // none once released
  Clock clock;
  bool right_hand = true;
  std::optional<std::string> error;  // sticky: the latest frame-level error
  SequenceTracker sequence;          // its stale count is the duplicate/reorder counter
  std::optional<TimePoint> frame_time;
  std::uint32_t seq = 0;  // of the last accepted frame
  JointVector positions{}, velocities{}, efforts{};
  std::array<std::optional<TimePoint>, kHandJoints> received{};
  JointFlags fresh{};    // as of the last accepted frame
  JointFlags present{};  // the joints of the last accepted frame
  bool pairing = false;
  std::deque<JointStateSample> queue;
};

struct JointDiagnosticsTracker {
  JointDiagnosticsTracker(sdk::Subscription<core::schemas::JointDiagnosticsFrame> subscription, bool right_hand,
                          Clock clock = steady_clock());

  std::optional<sdk::Subscription<core::schemas::JointDiagnosticsFrame>> subscription;
  Clock clock;
  bool right_hand = true;
  std::optional<std::string> error;        // sticky: the latest frame-level error
  std::optional<std::string> watch_error;  // the first fault seen while the watch is on
  bool watch = false;
  SequenceTracker sequence;
  std::optional<TimePoint> frame_time;
  std::array<std::optional<TimePoint>, kHandJoints> received{};
  std::array<std::uint32_t, kHandJoints> status_words{};
  std::array<std::uint16_t, kHandJoints> error_codes{};
  JointFlags present{};
  std::uint64_t complete_disabled = 0;  // accepted frames of all 20 joints, none Enabled (saturating)
  bool pairing = false;
  std::deque<DiagnosticsSample> queue;
};

struct Feedback {
  JointStateTracker states;
  JointDiagnosticsTracker diagnostics;
};

// Subscribes joint_states, then joint_diagnostics ("failed to subscribe joint_states: {}", "failed to subscribe
// joint_diagnostics: {}" with the SDK error); a failure of the second releases the first.
std::expected<Feedback, std::string> open_feedback(const sdk::Device& hand, bool right_hand, Clock clock = steady_clock());
void release_feedback(JointStateTracker& states);
void release_feedback(JointDiagnosticsTracker& diagnostics);

// Drain until NoData. A frame that fails a check becomes the sticky error and is skipped; another receive error ends
// the poll ("joint_states receive failed: {}"), as does a released subscription ("joint_states subscription
// unavailable").
std::expected<void, std::string> poll_joint_states(JointStateTracker& tracker);
std::expected<void, std::string> poll_joint_diagnostics(JointDiagnosticsTracker& tracker);
// One received frame, as the polls take it: checked in order (frame id, num_joints, each entry's nid, then
// duplicate or non-finite), accepted at the clock's present time.
void take_frame(JointStateTracker& tracker, const core::schemas::JointStateFrame& frame);
void take_frame(JointDiagnosticsTracker& tracker, const core::schemas::JointDiagnosticsFrame& frame);

struct JointStateSnapshot {
  std::optional<TimePoint> frame_time;
  JointVector positions{}, velocities{}, efforts{};
  std::uint64_t seq = 0;
  JointFlags fresh{};  // as of the call
};
JointStateSnapshot latest_joint_state(const JointStateTracker& tracker);

std::optional<Duration> joint_state_age(const JointStateTracker& tracker);
std::optional<Duration> diagnostics_age(const JointDiagnosticsTracker& tracker);
bool all_joints_fresh(const JointStateTracker& tracker);            // within 50 ms
bool all_diagnostics_fresh(const JointDiagnosticsTracker& tracker);  // within 250 ms
bool any_joint_enabled(const JointDiagnosticsTracker& tracker);      // of the joints in the last frame
bool all_joints_disabled(const JointDiagnosticsTracker& tracker);    // all 20 in the last frame, none Enabled
bool all_joints_enabled(const JointDiagnosticsTracker& tracker);     // all 20 fresh and Enabled

// Watch on, both error slots emptied.
void arm_diagnostics_watch(JointDiagnosticsTracker& tracker);
// The watch error; else, all 20 fresh and Enabled, "blocking firmware error on F1S2: 0x1000" for the first joint
// whose code is blocking; else, not all of them fresh and Enabled, "joint_diagnostics no longer reports all 20 joints
// Enabled"; else none.
std::optional<std::string> diagnostics_fault(const JointDiagnosticsTracker& tracker);

// Pairing on or off; the queue emptied either way.
void set_pairing(JointStateTracker& tracker, bool on);
void set_pairing(JointDiagnosticsTracker& tracker, bool on);
// The pairs of the two queues' fronts (pair_by_sequence), in queue order, with the counts.
struct FeedbackPairing {
  std::vector<FeedbackPair> pairs;
  std::uint64_t paired = 0;
  std::uint64_t joint_states_dropped = 0;
  std::uint64_t diagnostics_dropped = 0;
};
FeedbackPairing pair_feedback(JointStateTracker& states, JointDiagnosticsTracker& diagnostics);

// The joint-state sticky error, else the diagnostics one.
std::optional<std::string> first_feedback_error(const JointStateTracker& states,
                                                const JointDiagnosticsTracker& diagnostics);

}  // namespace zarn::doctor::feedback
