/*
 * Takes a hand from a proven Disabled state to armed control and back: it applies a control mode,
 * effort limit and gains, enables the motors, publishes clamped joint commands, then disables the
 * hand and restores the earlier settings. configure_and_enable comes first, send_joint_command
 * while armed, and one of the finish functions last; the destructor runs the feedback-free finish
 * if none has run. The control object carries the state between them: disable_owed marks a disable
 * still to be acknowledged, maybe_enabled a hand not yet shown to be Disabled, and snapshot the
 * earlier settings.
 */
#include "zarn/doctor/diagnosis/device/zarn_hand2/hand_control.hpp"

#include <cmath>
#include <thread>

#include "zarn/doctor/diagnosis/device/zarn_hand2/feedback/routines.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/joint_limits.hpp"
#include "zarn/sdk/hand/hand_access.hpp"

namespace zarn::doctor::hand {
namespace {

using core::schemas::MitParam;
using feedback::kHandJoints;
using feedback::poll_joint_diagnostics;
using feedback::poll_joint_states;

std::string with_stage(std::string text, std::string_view stage) { return text + " " + std::string(stage); }

std::expected<void, std::string> poll_both(Feedback& fb) {
  if (auto r = poll_joint_states(fb.states); !r) return r;
  return poll_joint_diagnostics(fb.diagnostics);
}

// Up to `attempts` tries of a trigger, sleeping after each failure; the failure texts.
std::vector<std::string> trigger_with_retries(const OppositionHandControl& c, sdk::HandTrigger trigger, int attempts,
                                              bool& succeeded) {
  std::vector<std::string> failures;
  succeeded = false;
  for (int i = 0; i < attempts; ++i) {
    auto r = sdk::hand_trigger_set(c.hand, trigger);
    if (r) {
      succeeded = true;
      return failures;
    }
    failures.push_back(r.error().to_string());
    std::this_thread::sleep_for(c.timing.retry_sleep);
  }
  return failures;
}

bool finite_non_negative(double v) { return std::isfinite(v) && !(v < 0); }

std::vector<std::uint32_t> all_joints() {
  std::vector<std::uint32_t> out(kHandJoints);
  for (std::uint32_t j = 0; j < kHandJoints; ++j) out[j] = j;
  return out;
}

// The read-back tolerance, in f32 as the device stores the values.
bool within_tolerance(float written, float read) {
  // The margin is relative with a floor: 0.0001 of the written size, but not under 0.0001. Writing
  // 5.0 allows 0.0005, writing 0.2 allows 0.0001. A NaN read-back fails the comparison and so
  // counts as different.
  return std::fabs(written - read) <= std::max(std::fabs(written), 1.0f) * 0.0001f;
}

PriorValues prior_of(const ParameterSnapshot& s, std::string_view param) {
  if (param == "control_mode") {
    return s.control_mode.value_or(std::vector<std::uint8_t>(kHandJoints, kUnknownControlMode));
  }
  if (param == "effort_limit") return s.effort_limit.value_or(std::vector<std::optional<float>>(kHandJoints));
  return s.mit_params.value_or(std::vector<std::optional<MitPrior>>(kHandJoints));
}

std::expected<void, std::string> write_effort_limits(const sdk::Device& hand, const std::vector<float>& limits) {
  for (std::size_t j = 0; j < limits.size(); ++j) {
    if (!finite_non_negative(limits[j])) {
      return std::unexpected("effort_limit[" + std::to_string(j) + "] must be a non-negative finite value, got " +
                             std::to_string(limits[j]));
    }
  }
  if (auto r = sdk::set_effort_limit(hand, limits); !r) return std::unexpected(r.error().to_string());
  return {};
}

std::expected<void, std::string> write_gains(const sdk::Device& hand, std::vector<MitParam> gains) {
  if (auto r = feedback::set_mit_params(hand, feedback::MitGains(std::move(gains))); !r) {
    return std::unexpected(r.error().to_string());
  }
  return {};
}

// One parameter written back from the snapshot and read back; its issues in the order the check finds them.
struct RestoreStep {
  std::string param = {};
  std::vector<bool> unknown = {};  // joints without a known prior value
  std::function<std::expected<void, std::string>()> write = {};  // none: the prior value was not read
  // The joints whose read-back differs, or an error when it failed.
  std::function<std::expected<std::vector<std::uint32_t>, std::string>()> differing = {};
};

// After a failed write: the device still holds every value of the snapshot, so the write changed nothing.
// Unknown prior values or a failed read-back leave the question open (not held).
bool holds_snapshot(const RestoreStep& step) {
  if (!step.write || std::ranges::any_of(step.unknown, [](bool u) { return u; })) return false;
  auto differ = step.differing();
  return differ && differ->empty();
}

// Stops at the first stage that fails: no prior value, then a failed write. After a write that
// went through, joints that read back differently and joints whose prior value was unknown are
// reported separately, so one joint can appear in both issues.
void run_restore(const ParameterSnapshot& s, const RestoreStep& step, std::vector<RestoreIssue>& issues) {
  const PriorValues prior = prior_of(s, step.param);
  const auto issue = [&](std::vector<std::uint32_t> targets, RestoreIssueReason reason) {
    issues.push_back({.param = step.param, .targets = std::move(targets), .prior = prior, .reason = reason});
  };
  if (!step.write) {
    issue(all_joints(), RestoreIssueReason::PriorNotRead);
    return;
  }
  if (auto w = step.write(); !w) {
    issue(all_joints(), RestoreIssueReason::WriteFailed);
    return;
  }
  auto differ = step.differing();
  if (!differ) issue(all_joints(), RestoreIssueReason::NotVerified);
  else if (!differ->empty()) issue(std::move(*differ), RestoreIssueReason::NotVerified);
  // These joints got the value that had been applied for the session, since their own was unknown;
  // a matching read-back does not make that a restore.
  std::vector<std::uint32_t> unknown;
  for (std::uint32_t j = 0; j < step.unknown.size(); ++j) {
    if (step.unknown[j]) unknown.push_back(j);
  }
  if (!unknown.empty()) issue(std::move(unknown), RestoreIssueReason::PriorNotRead);
}

RestoreStep effort_limit_step(const OppositionHandControl& c, const ParameterSnapshot& s) {
  RestoreStep step{.param = "effort_limit", .unknown = std::vector<bool>(kHandJoints)};
  // Returned without a write function, the step makes run_restore report the prior value as not
  // read and touch nothing.
  if (!s.effort_limit || s.effort_limit->size() != kHandJoints) return step;
  // The two closures share one vector, so the read-back is compared with exactly what was written.
  // They hold c by reference, so the step must not outlive the control object.
  auto values = std::make_shared<std::vector<float>>(kHandJoints);
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    // The limits are written as a full list, so a joint with no known limit needs some value and
    // keeps the applied one. With known limits 0.5 and none and an applied limit of 0.3, the list
    // starts 0.5, 0.3 and the second joint is marked unknown.
    step.unknown[j] = !(*s.effort_limit)[j].has_value();
    (*values)[j] = (*s.effort_limit)[j].value_or(s.applied_effort_limit);
  }
  step.write = [&c, values] { return write_effort_limits(c.hand, *values); };
  step.differing = [&c, values]() -> std::expected<std::vector<std::uint32_t>, std::string> {
    auto read = sdk::get_effort_limit(c.hand);
    if (!read) return std::unexpected(read.error().to_string());
    std::vector<std::uint32_t> out;
    for (std::uint32_t j = 0; j < kHandJoints; ++j) {
      if (j >= read->size() || !within_tolerance((*values)[j], (*read)[j])) out.push_back(j);
    }
    return out;
  };
  return step;
}

RestoreStep mit_params_step(const OppositionHandControl& c, const ParameterSnapshot& s) {
  RestoreStep step{.param = "mit_params", .unknown = std::vector<bool>(kHandJoints)};
  if (!s.mit_params || s.mit_params->size() != kHandJoints) return step;
  auto values = std::make_shared<std::vector<MitParam>>(kHandJoints);
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    const auto& p = (*s.mit_params)[j];
    step.unknown[j] = !p.has_value();
    (*values)[j] = p ? MitParam{p->kp, p->kd} : MitParam{s.applied_kp, s.applied_kd};
  }
  step.write = [&c, values] { return write_gains(c.hand, *values); };
  step.differing = [&c, values]() -> std::expected<std::vector<std::uint32_t>, std::string> {
    auto read = sdk::get_mit_params(c.hand);
    if (!read) return std::unexpected(read.error().to_string());
    std::vector<std::uint32_t> out;
    for (std::uint32_t j = 0; j < kHandJoints; ++j) {
      if (j >= read->size() || !within_tolerance((*values)[j].kp, (*read)[j].kp) ||
          !within_tolerance((*values)[j].kd, (*read)[j].kd)) {
        out.push_back(j);
      }
    }
    return out;
  };
  return step;
}

RestoreStep control_mode_step(const OppositionHandControl& c, const ParameterSnapshot& s) {
  RestoreStep step{.param = "control_mode", .unknown = std::vector<bool>(kHandJoints)};
  if (!s.control_mode || s.control_mode->size() != kHandJoints) return step;
  auto values = std::make_shared<std::vector<std::uint8_t>>(kHandJoints);
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    const std::uint8_t m = (*s.control_mode)[j];
    // The snapshot is a plain list here, so an unknown joint is marked by the value
    // kUnknownControlMode. That value is not written back; MIT mode, which configure_and_enable
    // had set, goes in its place.
    step.unknown[j] = m == kUnknownControlMode;
    (*values)[j] = m == kUnknownControlMode ? kMitControlMode : m;
  }
  step.write = [&c, values]() -> std::expected<void, std::string> {
    if (auto r = sdk::set_control_mode(c.hand, *values); !r) return std::unexpected(r.error().to_string());
    return {};
  };
  step.differing = [&c, values]() -> std::expected<std::vector<std::uint32_t>, std::string> {
    auto read = sdk::get_control_mode(c.hand);
    if (!read) return std::unexpected(read.error().to_string());
    std::vector<std::uint32_t> out;
    for (std::uint32_t j = 0; j < kHandJoints; ++j) {
      if (j >= read->size() || (*values)[j] != (*read)[j]) out.push_back(j);
    }
    return out;
  };
  return step;
}

ParameterSnapshot read_snapshot(const sdk::Device& hand, float effort_limit, float kp, float kd) {
  ParameterSnapshot s{.applied_effort_limit = effort_limit, .applied_kp = kp, .applied_kd = kd};
  // Each parameter is read on its own. A failed read or a list of the wrong length leaves that
  // field empty without stopping the others, and the restore step later reports it.
  if (auto modes = sdk::get_control_mode(hand); modes && modes->size() == kHandJoints) s.control_mode = *modes;
  if (auto limits = sdk::get_effort_limit(hand); limits && limits->size() == kHandJoints) {
    s.effort_limit.emplace(limits->begin(), limits->end());
  }
  if (auto gains = sdk::get_mit_params(hand); gains && gains->size() == kHandJoints) {
    s.mit_params.emplace();
    for (const auto& g : *gains) s.mit_params->push_back(MitPrior{g.kp, g.kd});
  }
  return s;
}

// v clamped into [lo, hi] and narrowed to f32 without rounding back out of the range.
float narrowed_within(double v, double lo, double hi) {
  // Narrowing can round past a limit: with hi = 0.1 the nearest float is about 0.1000000015, so
  // one step down gives about 0.0999999940. The comparisons are made in double, where that
  // difference is visible. lo must not exceed hi, as std::clamp requires.
  float f = static_cast<float>(std::clamp(v, lo, hi));
  if (f > hi) f = std::nextafter(f, -INFINITY);
  if (f < lo) f = std::nextafter(f, INFINITY);
  return f;
}

// The clamped command of the 20 joints as the publisher takes it.
sdk::JointCommands clamped_commands(const OppositionHandControl& c, const JointVector& position,
                                    const JointVector& velocity, const JointVector& effort) {
  const auto& table = opposition::joint_limits(c.right_hand);
  // Without a snapshot there is no applied limit, so the range is zero and any effort that is a
  // number becomes 0. With a limit of 0.5, an effort of 0.8 is sent as 0.5.
  const double limit = c.snapshot ? c.snapshot->applied_effort_limit : 0.0;
  sdk::JointCommands out{};
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    // A NaN stays NaN so that the publisher refuses the command rather than sending a made-up value.
    const float p = std::isnan(position[j]) ? static_cast<float>(position[j])
                                            : narrowed_within(position[j], table[j].lower, table[j].upper);
    const float e = std::isnan(effort[j]) ? static_cast<float>(effort[j]) : narrowed_within(effort[j], -limit, limit);
    out[j] = {p, static_cast<float>(velocity[j]), e};
  }
  return out;
}

}  // namespace

std::string joined_messages(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

// An empty message list is part of the test, so a shutdown that needed the emergency stop does not
// pass even when feedback confirmed it. restore_parameters then leaves the settings alone and
// reports them.
bool is_safe_shutdown(const ShutdownReport& r) {
  return r.disable_acknowledged && r.released && r.messages.empty() && r.disable_confirmed;
}

OppositionHandControl::OppositionHandControl(sdk::Device hand, bool right_hand, HandControlTiming timing)
    : hand(std::move(hand)), right_hand(right_hand), timing(timing) {}

OppositionHandControl::~OppositionHandControl() {
  // Both finish functions set finished, so a control that was shut down explicitly is not shut
  // down again here. The report of this last resort is dropped.
  if (!finished) (void)finish_without_feedback(*this);
}

std::unique_ptr<OppositionHandControl> new_hand_control(sdk::Device hand, bool right_hand, HandControlTiming timing) {
  return std::make_unique<OppositionHandControl>(std::move(hand), right_hand, timing);
}

// Succeeds only on a pair of frames with one sequence number, newer than anything seen at entry,
// that lists all joints and none Enabled. Until the proof window ends it keeps polling; an Enabled
// joint, a feedback error or a repeated frame ends it at once.
std::expected<void, std::string> prove_disabled_frame(const OppositionHandControl& control, Feedback& fb,
                                                      const CancelCheck& cancelled, std::string_view stage) {
  if (cancelled()) return std::unexpected(with_stage("cancelled", stage));
  // With pairing off, the backlog is drained without filling the queues; queueing it could
  // overflow them and record an error.
  feedback::set_pairing(fb.states, false);
  feedback::set_pairing(fb.diagnostics, false);
  if (auto r = poll_both(fb); !r) return r;
  if (auto e = feedback::first_feedback_error(fb.states, fb.diagnostics)) return std::unexpected(*e);
  if (feedback::any_joint_enabled(fb.diagnostics)) {
    return std::unexpected("refusing to proceed " + std::string(stage) + ": the hand is already Enabled");
  }
  // Taken after the drain, these values separate old frames from ones that arrive during the
  // proof. Only a change in the stale counts from here on matters, not earlier disorder.
  const auto states_seq = fb.states.sequence.last;
  const auto diag_seq = fb.diagnostics.sequence.last;
  const auto states_stale = fb.states.sequence.stale;
  const auto diag_stale = fb.diagnostics.sequence.stale;
  feedback::set_pairing(fb.states, true);
  feedback::set_pairing(fb.diagnostics, true);
  // The destructor turns pairing off on each return below, so the queues do not go on filling once
  // nobody reads them.
  struct PairingOff {
    Feedback& fb;
    ~PairingOff() {
      feedback::set_pairing(fb.states, false);
      feedback::set_pairing(fb.diagnostics, false);
    }
  } off{fb};
  const TimePoint deadline = fb.states.clock() + control.timing.proof_window;
  for (;;) {
    if (cancelled()) return std::unexpected(with_stage("cancelled", stage));
    if (auto r = poll_both(fb); !r) return r;
    if (auto e = feedback::first_feedback_error(fb.states, fb.diagnostics)) return std::unexpected(*e);
    if (fb.states.sequence.stale != states_stale || fb.diagnostics.sequence.stale != diag_stale) {
      return std::unexpected(with_stage("public feedback duplicated or reordered a frame", stage));
    }
    if (feedback::any_joint_enabled(fb.diagnostics)) {
      return std::unexpected("refusing to proceed " + std::string(stage) + ": the hand became Enabled");
    }
    const auto fresh_enough = [&] {
      const auto a = feedback::joint_state_age(fb.states);
      const auto b = feedback::diagnostics_age(fb.diagnostics);
      return a && b && *a <= feedback::kDiagnosticsFreshness && *b <= feedback::kDiagnosticsFreshness;
    };
    for (const auto& pair : feedback::pair_feedback(fb.states, fb.diagnostics).pairs) {
      if (states_seq && !feedback::sequence_newer(pair.seq, *states_seq)) continue;
      if (diag_seq && !feedback::sequence_newer(pair.seq, *diag_seq)) continue;
      bool complete = true;
      for (std::size_t j = 0; j < kHandJoints; ++j) {
        // An Enabled joint is refused even in an incomplete pair, whereas a missing joint just
        // rules that pair out and the wait goes on.
        if (pair.present[j] && feedback::is_enabled(pair.status_words[j])) {
          return std::unexpected("refusing to proceed " + std::string(stage) + ": paired diagnostics report Enabled");
        }
        complete = complete && pair.present[j];
      }
      if (complete && fresh_enough()) return {};
    }
    if (fb.states.clock() >= deadline) {
      const auto count = [](const feedback::JointFlags& f) { return std::ranges::count(f, true); };
      return std::unexpected("could not prove a fresh same-sequence 20/20 Disabled public frame " +
                             std::string(stage) + " (joint_states=" + std::to_string(count(fb.states.present)) +
                             "/20, joint_diagnostics=" + std::to_string(count(fb.diagnostics.present)) + "/20)");
    }
    std::this_thread::sleep_for(control.timing.poll);
  }
}

std::expected<bool, std::string> take_over_enabled_hand(OppositionHandControl& c, Feedback& fb,
                                                        const CancelCheck& cancelled) {
  // This reads diagnostics already taken and does not poll, so the caller must have polled before.
  // False means no joint was reported Enabled; true means the hand was Enabled and is now reported
  // Disabled.
  if (!feedback::any_joint_enabled(fb.diagnostics)) return false;
  // Both marks are set before the trigger, so each error return below leaves a disable for
  // shutdown to send.
  c.disable_owed = true;
  c.maybe_enabled = true;
  const auto recorded = fb.diagnostics.sequence.last;
  bool ok = false;
  // ok is not consulted: feedback decides whether the hand is Disabled, and the failure texts
  // serve only the timeout message.
  const auto failures = trigger_with_retries(c, sdk::HandTrigger::MotorDisable, kDisableAttempts, ok);
  const TimePoint deadline = fb.states.clock() + c.timing.proof_window;
  for (;;) {
    if (fb.states.clock() >= deadline) {
      return std::unexpected("the hand reports Enabled and did not return to Disabled after the takeover disable" +
                             (failures.empty() ? std::string() : " (disable reported: " + joined_messages(failures) + ")"));
    }
    if (cancelled()) return std::unexpected("cancelled while taking over an enabled hand");
    if (auto r = poll_both(fb); !r) return std::unexpected(r.error());
    const auto last = fb.diagnostics.sequence.last;
    if (feedback::all_joints_disabled(fb.diagnostics) && last &&
        (!recorded || feedback::sequence_newer(*last, *recorded))) {
      c.disable_owed = false;
      c.maybe_enabled = false;
      return true;
    }
    std::this_thread::sleep_for(c.timing.poll);
  }
}

// The order matters: prove Disabled, read the old settings, write the new ones, clear faults,
// prove Disabled again, then enable. An error returns with the marks and snapshot left in place,
// so the caller still has to run a finish function, or let the destructor do it.
std::expected<void, std::string> configure_and_enable(OppositionHandControl& c, Feedback& fb, TimePoint deadline,
                                                      float effort_limit, float kp, float kd,
                                                      const CancelCheck& cancelled) {
  if (auto r = prove_disabled_frame(c, fb, cancelled, "before configuration"); !r) return r;
  // Must come before the first write, or the new values would be recorded as the old ones. The
  // applied values are kept with it because command clamping and restore use them too.
  c.snapshot = read_snapshot(c.hand, effort_limit, kp, kd);
  c.config_changed = true;
  ParameterSnapshot& s = *c.snapshot;
  // The mark goes up before the write because a write that reports failure may still have changed
  // some joints. It is lowered only when a read-back matches the whole snapshot. If the effort
  // limit write fails that way, control_mode alone stays marked for restoring.
  s.control_mode_written = true;
  if (auto r = sdk::set_control_mode(c.hand, std::vector<std::uint8_t>(kHandJoints, kMitControlMode)); !r) {
    s.control_mode_written = !holds_snapshot(control_mode_step(c, s));
    return std::unexpected("failed to set MIT control mode: " + r.error().to_string());
  }
  s.effort_limit_written = true;
  if (auto r = write_effort_limits(c.hand, std::vector<float>(kHandJoints, effort_limit)); !r) {
    s.effort_limit_written = !holds_snapshot(effort_limit_step(c, s));
    return std::unexpected("failed to set effort limit: " + r.error());
  }
  s.mit_params_written = true;
  if (auto r = write_gains(c.hand, std::vector<MitParam>(kHandJoints, MitParam{kp, kd})); !r) {
    s.mit_params_written = !holds_snapshot(mit_params_step(c, s));
    return std::unexpected("failed to set MIT gains: " + r.error());
  }
  c.kp.fill(kp);
  c.kd.fill(kd);
  if (auto r = sdk::hand_trigger_set(c.hand, sdk::HandTrigger::ClearFault); !r) {
    return std::unexpected("failed to clear joint faults: " + r.error().to_string());
  }
  const TimePoint settled = fb.states.clock() + c.timing.settle;
  while (fb.states.clock() < settled) {
    if (cancelled()) return std::unexpected("cancelled before enable");
    if (auto r = poll_both(fb); !r) return r;
    std::this_thread::sleep_for(c.timing.poll);
  }
  // The first proof is out of date after the writes and the settling time, so a new one is needed
  // right before enabling.
  if (auto r = prove_disabled_frame(c, fb, cancelled, "before enable"); !r) return r;
  const auto latest = feedback::latest_joint_state(fb.states);
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    if (!latest.fresh[j] || !std::isfinite(latest.positions[j])) {
      return std::unexpected("joint_states became invalid before enable");
    }
    c.hold[j] = narrowed_within(latest.positions[j], opposition::joint_limits(c.right_hand)[j].lower,
                                opposition::joint_limits(c.right_hand)[j].upper);
  }
  // Set ahead of the trigger, since an enable that returns an error may still have reached the
  // motors. The deadline branch takes both marks back because no enable has been sent at that
  // point.
  c.disable_owed = true;
  c.maybe_enabled = true;
  if (fb.states.clock() >= deadline) {
    c.disable_owed = false;
    c.maybe_enabled = false;
    return std::unexpected("timed out before enabling hand");
  }
  if (auto r = sdk::hand_trigger_set(c.hand, sdk::HandTrigger::MotorEnable); !r) {
    return std::unexpected("failed to enable hand: " + r.error().to_string());
  }
  for (;;) {
    if (fb.states.clock() >= deadline) return std::unexpected("timed out waiting for Enabled joints");
    if (cancelled()) return std::unexpected("cancelled while waiting for Enabled");
    if (auto r = poll_both(fb); !r) return r;
    if (feedback::all_joints_enabled(fb.diagnostics)) break;
    std::this_thread::sleep_for(c.timing.poll);
  }
  auto publisher = sdk::joint_command_publisher(c.hand);
  if (!publisher) return std::unexpected("failed to create joint_command publisher: " + publisher.error().to_string());
  if (c.publisher) c.publisher->close();
  c.publisher.emplace(std::move(*publisher));
  return {};
}

std::expected<void, std::string> send_joint_command(OppositionHandControl& c, const HandJointCommand& command,
                                                    const feedback::JointStateSnapshot& latest) {
  const auto& table = opposition::joint_limits(c.right_hand);
  // The pose is updated before the command is checked, so a refused command still leaves a current
  // hold. A joint with a non-finite position keeps its earlier one.
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    // The unload holds the last measured pose, kept inside the table like every other command.
    if (std::isfinite(latest.positions[j])) c.hold[j] = narrowed_within(latest.positions[j], table[j].lower, table[j].upper);
  }
  if (command.gains) {
    const auto& g = *command.gains;
    for (std::size_t j = 0; j < kHandJoints; ++j) {
      if (!finite_non_negative(g.kp[j]) || !finite_non_negative(g.kd[j])) {
        return std::unexpected("command contains invalid MIT gains");
      }
    }
    if (g.kp != c.kp || g.kd != c.kd) {
      std::vector<MitParam> gains(kHandJoints);
      for (std::size_t j = 0; j < kHandJoints; ++j) {
        gains[j] = {static_cast<float>(g.kp[j]), static_cast<float>(g.kd[j])};
      }
      if (auto r = write_gains(c.hand, std::move(gains)); !r) {
        return std::unexpected("failed to update MIT gains: " + r.error());
      }
      // Cached after the write succeeds; after a failure the old values stay, so the next command
      // with these gains tries the write again.
      c.kp = g.kp;
      c.kd = g.kd;
    }
  }
  if (!c.publisher) return std::unexpected("hand control is not armed");
  if (auto r = c.publisher->publish(clamped_commands(c, command.position, command.velocity, command.effort)); !r) {
    return std::unexpected("joint_command send failed: " + r.error().to_string());
  }
  return {};
}

// Sends the unload, then the disable, then an emergency stop if the disable fails. It does not
// look at feedback: an acknowledgement clears disable_owed but leaves maybe_enabled for the caller
// to settle.
ShutdownReport safe_disable(OppositionHandControl& c) {
  ShutdownReport report;
  if (c.publisher) {
    auto publisher = std::move(*c.publisher);
    c.publisher.reset();
    JointVector hold{}, zero{};
    for (std::size_t j = 0; j < kHandJoints; ++j) hold[j] = c.hold[j];
    for (int i = 0; i < kUnloadCommands; ++i) {
      if (auto r = publisher.publish(clamped_commands(c, hold, zero, zero)); !r) {
        report.messages.push_back("unload send failed: " + r.error().to_string());
        // A failed send voids the count: a failure on the third command reports 0 and not 2.
        // unload_done below still becomes true, as it marks the end of this phase.
        report.unload_commands_sent = 0;
        break;
      }
      ++report.unload_commands_sent;
      std::this_thread::sleep_for(c.timing.unload_sleep);
    }
    publisher.close();
    report.unload_done = true;
  }
  if (!c.disable_owed) {
    // With no disable owed, the hand counts as acknowledged unless it may still be Enabled, as
    // after an earlier disable that was accepted but not confirmed.
    report.disable_acknowledged = !c.maybe_enabled;
    return report;
  }
  bool ok = false;
  const auto disable_failures = trigger_with_retries(c, sdk::HandTrigger::MotorDisable, kDisableAttempts, ok);
  if (ok) {
    report.disable_acknowledged = true;
    c.disable_owed = false;
    return report;
  }
  const auto stop_failures = trigger_with_retries(c, sdk::HandTrigger::EmergencyStop, kEmergencyStopAttempts, ok);
  if (ok) {
    report.disable_acknowledged = true;
    c.disable_owed = false;
    report.messages.push_back("normal disable failed; emergency stop succeeded: " + joined_messages(disable_failures));
  } else {
    report.messages.push_back("disable failed (" + joined_messages(disable_failures) + "); emergency stop failed (" +
                              joined_messages(stop_failures) + ")");
  }
  return report;
}

// Adds a message whether or not the stop succeeds, so settings are not restored after it has been
// used.
void emergency_stop_fallback(OppositionHandControl& c, ShutdownReport& report, std::string_view reason) {
  bool ok = false;
  const auto failures = trigger_with_retries(c, sdk::HandTrigger::EmergencyStop, kEmergencyStopAttempts, ok);
  if (ok) {
    report.disable_acknowledged = true;
    c.disable_owed = false;
    report.messages.push_back("emergency stop fallback used: " + std::string(reason));
  } else {
    report.messages.push_back("emergency stop fallback failed (" + std::string(reason) + "): " + joined_messages(failures));
  }
}

bool verify_disable_feedback(const OppositionHandControl& c, Feedback& fb, ShutdownReport& report) {
  // Counting starts from the value at entry, so frames seen before this call prove nothing. From a
  // count of 7, it must reach 7 + kConfirmationFrames. The frames need not be consecutive: partial
  // or rejected ones are just not counted.
  const std::uint64_t from = fb.diagnostics.complete_disabled;
  const TimePoint deadline = fb.states.clock() + c.timing.proof_window;
  for (;;) {
    if (fb.states.clock() >= deadline) {
      report.messages.push_back("did not observe " + std::to_string(kConfirmationFrames) +
                                " complete non-Enabled diagnostics frames");
      return false;
    }
    if (auto r = poll_both(fb); !r) {
      report.messages.push_back("disable feedback verification failed: " + r.error());
      return false;
    }
    if (fb.diagnostics.complete_disabled - from >= kConfirmationFrames) return true;
    std::this_thread::sleep_for(c.timing.poll);
  }
}

ShutdownReport finish_with_feedback(OppositionHandControl& c, Feedback& fb) {
  c.finished = true;
  // Joints are about to leave Enabled on purpose, so the watch must not record that as a fault.
  fb.diagnostics.watch = false;
  ShutdownReport report = safe_disable(c);
  if (report.disable_acknowledged && c.maybe_enabled) {
    if (verify_disable_feedback(c, fb, report)) {
      c.maybe_enabled = false;
      report.disable_confirmed = true;
    } else {
      // Keeps the place for the summary ahead of the fallback's own text. With one message from
      // the failed check, at is 1, and inserting there moves the fallback text to index 2.
      const std::size_t at = report.messages.size();
      emergency_stop_fallback(c, report, "disable acknowledgement was not confirmed by diagnostics");
      if (verify_disable_feedback(c, fb, report)) {
        c.maybe_enabled = false;
        report.disable_confirmed = true;
        report.messages.insert(report.messages.begin() + static_cast<std::ptrdiff_t>(at),
                               "emergency stop was required to obtain a non-Enabled feedback state");
      }
    }
  } else {
    report.disable_confirmed = !c.maybe_enabled;
  }
  feedback::release_feedback(fb.states);
  feedback::release_feedback(fb.diagnostics);
  // released must be set before restore_parameters, which tests it through is_safe_shutdown.
  release_hand_control(c, report);
  restore_parameters(c, report);
  return report;
}

ShutdownReport finish_without_feedback(OppositionHandControl& c) {
  c.finished = true;
  ShutdownReport report = safe_disable(c);
  // No feedback can clear maybe_enabled here, so a hand that was enabled gets the emergency stop
  // even after an acknowledged disable, and its shutdown stays unconfirmed. A hand that was only
  // configured skips this and can have its settings restored.
  if (c.maybe_enabled) emergency_stop_fallback(c, report, "feedback state is unconfirmed");
  report.disable_confirmed = !c.maybe_enabled;
  release_hand_control(c, report);
  restore_parameters(c, report);
  return report;
}

void release_hand_control(OppositionHandControl& c, ShutdownReport& report) {
  c.released = true;
  report.released = true;
}

void restore_parameters(OppositionHandControl& c, ShutdownReport& report) {
  std::optional<ParameterSnapshot> snapshot = std::move(c.snapshot);
  // A moved-from optional still holds a value, so it is cleared explicitly. With config_changed
  // also exchanged for false, a second call finds nothing to restore.
  c.snapshot.reset();
  const bool changed = std::exchange(c.config_changed, false);
  if (!snapshot || !changed) return;
  const auto written = [&](std::string_view param) {
    if (param == "control_mode") return snapshot->control_mode_written;
    if (param == "effort_limit") return snapshot->effort_limit_written;
    return snapshot->mit_params_written;
  };
  // When the shutdown does not pass, nothing is written to the device. Each parameter that may
  // have been changed is reported with its prior value instead.
  if (!is_safe_shutdown(report)) {
    for (const char* param : {"control_mode", "effort_limit", "mit_params"}) {
      if (!written(param)) continue;
      report.restore_issues.push_back({.param = param,
                                       .targets = all_joints(),
                                       .prior = prior_of(*snapshot, param),
                                       .reason = RestoreIssueReason::SkippedUnsafeShutdown});
    }
    return;
  }
  if (written("effort_limit")) run_restore(*snapshot, effort_limit_step(c, *snapshot), report.restore_issues);
  if (written("mit_params")) run_restore(*snapshot, mit_params_step(c, *snapshot), report.restore_issues);
  if (written("control_mode")) run_restore(*snapshot, control_mode_step(c, *snapshot), report.restore_issues);
}

ShutdownReport release_guard(OppositionHandControl& c) { return finish_without_feedback(c); }

// Unrestored parameters take precedence over an unverified teardown, whose state then shows in the
// wording. No issues and a passed shutdown give no warning.
std::optional<std::string> release_guard_warning(const ShutdownReport& report) {
  const bool safe = is_safe_shutdown(report);
  if (!report.restore_issues.empty()) {
    std::string params;
    for (const auto& issue : report.restore_issues) {
      // One parameter can have several issues but is named once. The substring search is enough
      // because none of the three names contains another: issues for effort_limit, effort_limit
      // and mit_params give "effort_limit, mit_params".
      if (params.find(issue.param) != std::string::npos) continue;
      if (!params.empty()) params += ", ";
      params += issue.param;
    }
    return "device left with unrestored parameters after " + std::string(safe ? "teardown" : "unverified teardown") +
           ": " + params;
  }
  if (!safe) return "device teardown could not be verified";
  return std::nullopt;
}

}  // namespace zarn::doctor::hand
