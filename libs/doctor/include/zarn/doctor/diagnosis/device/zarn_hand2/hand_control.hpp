#pragma once
// The layer that touches a ZH2 hand during the thumb-opposition check and keeps it safe: it proves from fresh
// feedback that the hand is Disabled before writing anything, takes over a hand another program left Enabled,
// saves and changes control_mode, effort_limit and mit_params, enables the motors, sends guarded joint commands,
// and at the end unloads, disables (escalating to the emergency stop), confirms the Disabled state from feedback
// and restores what it changed, checking each write by reading it back.
//
// Everything blocks the item's one worker thread with short fixed sleeps. Two flags carry the safety state: A, a
// disable is owed (the motors may have been enabled through this hand control), and B, the hand may be Enabled and
// no feedback has shown otherwise. Once A may be set, every exit goes through finish_with_feedback (or
// finish_without_feedback); the destructor runs finish_without_feedback when neither ran, so an exception still
// unloads, disables and restores.
//
//   auto hc = new_hand_control(hand, /*right_hand=*/true);
//   configure_and_enable(*hc, fb, deadline, 1.0f, 3.0f, 0.05f, cancelled);
//   send_joint_command(*hc, command, latest_joint_state(fb.states));  ...
//   ShutdownReport r = finish_with_feedback(*hc, fb);   // then release_guard(*hc) once the item returns

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarn/doctor/diagnosis/device/zarn_hand2/feedback/trackers.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/item_outcome.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/hand/joint_command_publisher.hpp"

namespace zarn::doctor::hand {

using feedback::Duration;
using feedback::Feedback;
using feedback::JointVector;
using feedback::TimePoint;

// True once Ctrl+C was pressed; consulted at the start of every pass of a wait loop.
using CancelCheck = std::function<bool()>;

// The waits of the hand control; tests shorten them.
struct HandControlTiming {
  Duration poll = std::chrono::milliseconds(2);
  Duration proof_window = std::chrono::seconds(1);
  Duration settle = std::chrono::milliseconds(300);
  Duration retry_sleep = std::chrono::milliseconds(25);
  Duration unload_sleep = std::chrono::milliseconds(5);
};

inline constexpr std::uint8_t kMitControlMode = 1;
inline constexpr int kDisableAttempts = 2;
inline constexpr int kEmergencyStopAttempts = 3;
inline constexpr int kUnloadCommands = 5;
inline constexpr std::uint64_t kConfirmationFrames = 3;

struct ParameterSnapshot {
  std::optional<std::vector<std::uint8_t>> control_mode = {};  // 255: no prior value for that joint
  std::optional<std::vector<std::optional<float>>> effort_limit = {};
  std::optional<std::vector<std::optional<MitPrior>>> mit_params = {};
  float applied_effort_limit = 0;
  float applied_kp = 0;
  float applied_kd = 0;
  // The parameters a write may have changed: only these are restored and reported. A write the device refused
  // and whose read-back still shows the snapshot's values changed nothing.
  bool control_mode_written = false;
  bool effort_limit_written = false;
  bool mit_params_written = false;
};

struct ShutdownReport {
  std::vector<std::string> messages;
  std::uint32_t unload_commands_sent = 0;
  bool unload_done = false;
  bool disable_acknowledged = false;
  bool disable_confirmed = false;
  bool released = false;
  std::vector<RestoreIssue> restore_issues;
};

// The texts joined with "; ", as every combined message of the shutdown is.
std::string joined_messages(const std::vector<std::string>& texts);

// Disable acknowledged, released, no messages and disable confirmed.
bool is_safe_shutdown(const ShutdownReport& report);

// A command of the 20 joints; gains, when given, are written (only when they changed) before it is sent.
// Outside the command: clang cannot default-construct a nested struct with member initialisers in an optional
// member of the enclosing one.
struct HandJointGains {
  JointVector kp{};
  JointVector kd{};
};

struct HandJointCommand {
  using Gains = HandJointGains;
  std::optional<Gains> gains;
  JointVector position{}, velocity{}, effort{};
};

class OppositionHandControl {
 public:
  OppositionHandControl(sdk::Device hand, bool right_hand, HandControlTiming timing);
  // The release guard's last resort: finish_without_feedback when no finish ran.
  ~OppositionHandControl();
  OppositionHandControl(const OppositionHandControl&) = delete;
  OppositionHandControl& operator=(const OppositionHandControl&) = delete;

  sdk::Device hand;
  bool right_hand = true;
  HandControlTiming timing;
  bool disable_owed = false;   // A
  bool maybe_enabled = false;  // B
  bool released = false;
  bool config_changed = false;
  bool finished = false;  // a finish ran (the destructor has nothing left to do)
  std::optional<ParameterSnapshot> snapshot;
  std::optional<sdk::JointCommandPublisher> publisher;
  JointVector kp{}, kd{};  // the gains on the hand, as far as this hand control wrote them
  std::array<float, feedback::kHandJoints> hold{};
};

std::unique_ptr<OppositionHandControl> new_hand_control(sdk::Device hand, bool right_hand,
                                                        HandControlTiming timing = {});

// A same-sequence 20/20 Disabled pair of frames, newer than the numbers seen at the start, within the proof window.
// `stage` is "before configuration" or "before enable".
std::expected<void, std::string> prove_disabled_frame(const OppositionHandControl& control, Feedback& feedback,
                                                      const CancelCheck& cancelled, std::string_view stage);
// True when an Enabled hand was disabled and shown Disabled by a newer complete frame; false when nothing was
// Enabled.
std::expected<bool, std::string> take_over_enabled_hand(OppositionHandControl& control, Feedback& feedback,
                                                        const CancelCheck& cancelled);
std::expected<void, std::string> configure_and_enable(OppositionHandControl& control, Feedback& feedback,
                                                      TimePoint deadline, float effort_limit, float kp, float kd,
                                                      const CancelCheck& cancelled);
// Positions are clamped into the joint-limit table and efforts into the applied effort limit.
std::expected<void, std::string> send_joint_command(OppositionHandControl& control, const HandJointCommand& command,
                                                    const feedback::JointStateSnapshot& latest);

ShutdownReport safe_disable(OppositionHandControl& control);
void emergency_stop_fallback(OppositionHandControl& control, ShutdownReport& report, std::string_view reason);
bool verify_disable_feedback(const OppositionHandControl& control, Feedback& feedback, ShutdownReport& report);
ShutdownReport finish_with_feedback(OppositionHandControl& control, Feedback& feedback);
ShutdownReport finish_without_feedback(OppositionHandControl& control);
void release_hand_control(OppositionHandControl& control, ShutdownReport& report);
void restore_parameters(OppositionHandControl& control, ShutdownReport& report);

// The guard's second finish once the item is done with the hand, and the warning it gives: "device left with
// unrestored parameters after teardown: effort_limit, ..." ("unverified teardown" when unsafe), or "device teardown
// could not be verified"; none when clean.
ShutdownReport release_guard(OppositionHandControl& control);
std::optional<std::string> release_guard_warning(const ShutdownReport& report);

}  // namespace zarn::doctor::hand
