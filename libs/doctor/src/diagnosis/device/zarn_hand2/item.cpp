/*
 * Runs one thumb opposition check on a connected hand and returns finger results, an end reason
 * and the shutdown state. The entry point reads the hand's side from the serial number and passes
 * control to Driver, which opens feedback, waits for it to be fresh, enables the hand and ticks
 * until the supervisor finishes, an error occurs or time runs out. A tick polls and checks
 * feedback, records samples, looks for a stall, applies supervisor events and then steps the
 * controller, in that order. Those steps share the controller, the evaluation state and the
 * commanded force. Once feedback is open, a run ends through failure_end or loop_end, which both
 * shut the hand down.
 */
#include "zarn/doctor/diagnosis/device/zarn_hand2/item.hpp"

#include <cmath>
#include <thread>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/cycle.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/qc_assembly.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/stalled_finger.hpp"

namespace zarn::doctor {
namespace {

using namespace std::chrono_literals;
using feedback::Feedback;
using opposition::OppositionStage;
using opposition::OppositionState;
using opposition::OppositionStatus;
using Clock = std::chrono::steady_clock;

constexpr double kCommandSpeed = 1.2;
constexpr int kThumbPreset = 4;
constexpr float kEffortLimit = 1.0f;
constexpr float kEnableKp = 3.0f;
constexpr float kEnableKd = 0.05f;
// Set before the first finger starts and mirrored in force_n_, so command records and progress
// text have a force before the supervisor sets its own.
constexpr double kInitialForce = 2.0;
// loop_end tests the counts for equality with this number, which is why apply_events stops
// counting once it is reached.
constexpr std::uint8_t kStagesPerFinger = 3;

// The time is whole milliseconds since start, so 1234.9 ms is stored as 1234. now must not lie
// before start, because a negative difference would wrap to a huge unsigned value.
opposition::JointSnapshot joint_snapshot(const feedback::JointStateSnapshot& latest, bool right, Clock::time_point start,
                                         Clock::time_point now) {
  opposition::JointSnapshot s;
  s.sequence = latest.seq;
  s.time_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
  for (std::size_t j = 0; j < feedback::kHandJoints; ++j) {
    s.positions[static_cast<Eigen::Index>(j)] = latest.positions[j];
    // A NaN or infinite velocity becomes 0, while positions are copied as they are. On ticks that
    // reach the controller step, feedback_problem has already turned non-finite positions into an
    // error.
    s.velocities[static_cast<Eigen::Index>(j)] = std::isfinite(latest.velocities[j]) ? latest.velocities[j] : 0.0;
  }
  s.side = right ? opposition::HandSide::right : opposition::HandSide::left;
  return s;
}

hand::HandJointCommand hand_command(const opposition::OppositionJointCommand& c) {
  hand::HandJointCommand out;
  // Assigned, not emplace()d: clang judges the nested Gains not default-constructible inside its enclosing type.
  out.gains = hand::HandJointCommand::Gains{};
  for (std::size_t j = 0; j < feedback::kHandJoints; ++j) {
    const auto i = static_cast<Eigen::Index>(j);
    out.position[j] = c.position[i];
    out.velocity[j] = c.velocity[i];
    out.effort[j] = c.effort[i];
    out.gains->kp[j] = c.kp[i];
    out.gains->kd[j] = c.kd[i];
  }
  return out;
}

// Sends each of the controller's commands with the latest joint state, and records the commands of a held stage.
struct ItemSender : opposition::JointCommandSender {
  // Holds references, so the control and the evaluation state must outlive the sender.
  // control_loop keeps it on its stack while Driver keeps both reachable.
  ItemSender(hand::OppositionHandControl& c, opposition::OppositionQcState& qc) : control(c), qc(qc) {}
  hand::OppositionHandControl& control;
  opposition::OppositionQcState& qc;
  // control_loop refreshes latest, status and force_n before each step. Skipping that would send
  // against old joint state and book the command under the previous tick's finger or force.
  feedback::JointStateSnapshot latest;
  OppositionStatus status;  // read before the step: a parked finger's force is already 0
  double force_n = 0;

  std::expected<void, std::string> send_joint_command(const opposition::OppositionJointCommand& command, bool,
                                                      double) override {
    auto sent = hand::send_joint_command(control, hand_command(command), latest);
    // Approach and parking commands are sent but not recorded. With no active finger the record
    // gets finger 0, which record_stage_command books as an unexpected command, just as it does a
    // failed send, and one of those fails the command criterion for all four fingers.
    if (status.state == OppositionState::Opposing && status.stage == OppositionStage::InternalForce) {
      opposition::record_stage_command(qc, static_cast<std::uint8_t>(status.active_finger.value_or(0)), force_n,
                                       sent.has_value());
    }
    return sent;
  }
};

std::vector<OppositionFingerResult> finger_results(const opposition::OppositionQcReport& report) {
  std::vector<OppositionFingerResult> out;
  for (std::size_t f = 0; f < report.fingers.size(); ++f) {
    const auto& r = report.fingers[f];
    // Report slots count from 0 and finger names from 1, so slot 0 becomes "index" and slot 3
    // "pinky".
    OppositionFingerResult finger{.finger = std::string(doctor_finger_name(f + 1)),
                                  .result = std::string(opposition::finger_result_label(r.verdict))};
    for (const auto& stage : r.stages) {
      finger.stages.push_back({.label = std::string(opposition::stage_label(stage.validity)),
                               .force_n = static_cast<std::uint32_t>(std::lround(stage.force_n))});
    }
    out.push_back(std::move(finger));
  }
  return out;
}

// result_kind folds each verdict other than 0 and 1 into 2, so an unknown value ends as Incomplete
// and not as a pass.
OppositionResultKind kind_of(std::uint8_t verdict) {
  switch (opposition::result_kind(verdict)) {
    case 0: return OppositionResultKind::Completed;
    case 1: return OppositionResultKind::FeedbackChecksFailed;
    default: return OppositionResultKind::Incomplete;
  }
}

// Appends to the message already in the outcome, so callers fill theirs in first: "not all joints
// are online" becomes "not all joints are online; unsafe shutdown: ..." with the joined messages
// behind it. device_changes is left alone when there are no restore issues.
void take_shutdown(ThumbOppositionOutcome& out, const hand::ShutdownReport& shutdown) {
  out.safe = hand::is_safe_shutdown(shutdown);
  if (!shutdown.messages.empty()) out.message = out.message.value_or("") + "; unsafe shutdown: " + hand::joined_messages(shutdown.messages);
  if (!shutdown.restore_issues.empty()) out.device_changes = shutdown.restore_issues;
}

// What the controller is doing, as the progress line shows it: "moving to the start pose", "index finger (1 of 4):
// approaching the thumb", "... pressing at 4 N", "... parking".
std::string opposition_progress(const OppositionStatus& status, double force_n) {
  // 0 stands for no active finger. Finger 2 with a force of 4.0 while pressing gives "middle
  // finger (2 of 4): pressing at 4 N".
  const std::size_t finger = status.active_finger.value_or(0);
  if (finger < 1 || finger > 4) return status.state == OppositionState::Done ? "finishing" : "moving to the start pose";
  const std::string who = std::string(doctor_finger_name(finger)) + " finger (" + std::to_string(finger) + " of 4): ";
  switch (status.state) {
    case OppositionState::Opposing:
      if (status.stage == OppositionStage::InternalForce) {
        return who + "pressing at " + std::to_string(std::lround(force_n)) + " N";
      }
      return who + "approaching the thumb";
    case OppositionState::Parking: return who + "parking";
    case OppositionState::Done: return "finishing";
    default: return who + "preparing";
  }
}

// Holds the state of one run. The deadline is fixed at construction, so readiness and enabling use
// up the same time limit as the motion. Stage counts and stall flags are not reset by run(), so a
// second run on the same object would start with the first one's results.
class Driver {
 public:
  Driver(const sdk::Device& hand, const ThumbOppositionContext& ctx, hand::OppositionHandControl& control, bool right)
      : hand_(hand), ctx_(ctx), control_(control), right_(right), deadline_(Clock::now() + ctx.time_limit) {}

  ThumbOppositionOutcome run() {
    auto fb = feedback::open_feedback(hand_, right_);
    // With no feedback open, fb_ is empty and failure_end, which dereferences it, cannot be used.
    // safe is set to false after take_shutdown because that call writes the field too.
    if (!fb) {
      ThumbOppositionOutcome out = not_evaluated(fb.error());
      take_shutdown(out, hand::finish_without_feedback(control_));
      out.safe = false;
      out.reason = OppositionEndReason::Failure;
      return out;
    }
    fb_.emplace(std::move(*fb));
    ctx_.progress("waiting for fresh feedback");
    // From here on fb_ is filled, so each later failure can go through failure_end.
    if (auto e = readiness(); !e) return failure_end(not_evaluated(e.error()));
    log_ = std::make_unique<opposition::OppositionLog>();
    auto run = opposition::new_opposition_check(*log_, kCommandSpeed);
    // The second test runs only when the check was created, so the pointer is valid there. Either
    // failure ends the run before configure_and_enable is reached.
    if (!run || !(*run)->controller().set_thumb_preset(kThumbPreset)) {
      return failure_end(not_evaluated(step_error("initialize opposition controller")));
    }
    run_ = std::move(*run);
    // Readiness and setup may have used the whole limit; this keeps the hand from being enabled
    // just to time out on the first tick.
    if (Clock::now() >= deadline_) return failure_end(not_evaluated("diagnostic item timed out before enable"));
    ctx_.progress("configuring and enabling the hand");
    if (auto e = hand::configure_and_enable(control_, *fb_, deadline_, kEffortLimit, kEnableKp, kEnableKd,
                                            ctx_.cancelled);
        !e) {
      return failure_end(not_evaluated(e.error()));
    }
    return control_loop();
  }

 private:
  hand::CancelCheck cancelled() const { return ctx_.cancelled; }

  std::expected<void, std::string> poll() {
    if (auto r = feedback::poll_joint_states(fb_->states); !r) return r;
    return feedback::poll_joint_diagnostics(fb_->diagnostics);
  }

  // Succeeds when every joint is fresh on both topics, both topics are recent and all joints
  // report disabled, so that configure_and_enable starts from a hand no one is driving. An error
  // here becomes the message of a run that was not evaluated.
  std::expected<void, std::string> readiness() {
    // The wait is the smaller of the readiness limit and the time left, with the latter held at 0
    // or more: a 5 s limit with 2 s left waits 2 s.
    const auto end = Clock::now() + std::min(ctx_.readiness, std::max<feedback::Duration>(deadline_ - Clock::now(), 0s));
    bool taken_over = false;
    for (;;) {
      if (Clock::now() > end) return std::unexpected("timed out waiting for fresh joint_states and joint_diagnostics frames");
      if (ctx_.cancelled()) return std::unexpected("operation cancelled before motion started");
      if (auto r = poll(); !r) return r;
      if (auto e = feedback::first_feedback_error(fb_->states, fb_->diagnostics)) return std::unexpected(*e);
      if (feedback::any_joint_enabled(fb_->diagnostics)) {
        // The takeover is tried once. Joints found enabled after it mean something else switched
        // them on again, and repeating the disable would turn into a contest with that program.
        if (taken_over) {
          return std::unexpected("the hand was re-enabled by another control program after the takeover disable");
        }
        auto took = hand::take_over_enabled_hand(control_, *fb_, ctx_.cancelled);
        if (!took) return std::unexpected(took.error());
        taken_over = true;
        // Polls again without sleeping, because the diagnostics judged above date from before the
        // takeover and cannot show its effect.
        continue;
      }
      // Both ages are optional and empty until there is something to measure, so they are tested
      // before being dereferenced below; an empty age just means not ready yet.
      const auto a = feedback::joint_state_age(fb_->states);
      const auto b = feedback::diagnostics_age(fb_->diagnostics);
      if (feedback::all_joints_fresh(fb_->states) && feedback::all_diagnostics_fresh(fb_->diagnostics) &&
          feedback::all_joints_disabled(fb_->diagnostics) && a && b && *a <= feedback::kDiagnosticsFreshness &&
          *b <= feedback::kDiagnosticsFreshness) {
        return {};
      }
      std::this_thread::sleep_for(ctx_.readiness_poll);
    }
  }

  // What an item that never reached its control loop reports: a fresh, empty evaluation it does not count.
  ThumbOppositionOutcome not_evaluated(std::string message) const {
    ThumbOppositionOutcome out;
    // Uses a new tracker and not qc_, so samples recorded by this run cannot leak into a result
    // that says it was not evaluated.
    const auto empty = opposition::new_thumb_opposition_tracker(right_ ? 1 : 0);
    out.fingers = finger_results(opposition::assemble_opposition_qc(empty, 0, 0, ctx_.sn, std::nullopt));
    out.message = std::move(message);
    out.stall_limit_s = static_cast<std::uint64_t>(ctx_.stall_limit.count());
    return out;
  }

  // Takes an outcome whose message is already set, since the shutdown text is appended to it. The
  // reason is chosen last because it depends on the shutdown: Failure if that was confirmed,
  // UnsafeEnd if not.
  ThumbOppositionOutcome failure_end(ThumbOppositionOutcome out) {
    take_shutdown(out, hand::finish_with_feedback(control_, *fb_));
    out.reason = out.safe ? OppositionEndReason::Failure : OppositionEndReason::UnsafeEnd;
    return out;
  }

  // Every joint in the recent frames of both topics, as of each topic's last frame: a stream that stops altogether
  // is stale (above), not offline.
  bool all_joints_online() const {
    const auto& d = fb_->diagnostics;
    if (!std::ranges::all_of(fb_->states.fresh, [](bool f) { return f; }) || !d.frame_time) return false;
    // A joint with no receive time counts as offline. frame_time can be dereferenced here because
    // the line above returned when it was empty.
    return std::ranges::all_of(d.received, [&](const std::optional<feedback::TimePoint>& t) {
      return t && *d.frame_time - *t <= feedback::kDiagnosticsFreshness;
    });
  }

  // The checks of one tick between the poll and the step; the loop's error.
  std::optional<std::string> feedback_problem() {
    // Polling comes first so that the tests below judge the newest frames. The first problem found
    // becomes the run's error, and staleness is tested before online state so that a stopped
    // stream is reported as stale.
    if (auto r = poll(); !r) return r.error();
    if (auto e = feedback::first_feedback_error(fb_->states, fb_->diagnostics)) return e;
    // No age at all counts as stale, the same as an age over the limit.
    const auto stale = [](std::optional<feedback::Duration> age) {
      return !age || *age > feedback::kDiagnosticsFreshness;
    };
    if (stale(feedback::joint_state_age(fb_->states))) return "joint_states feedback is stale";
    if (stale(feedback::diagnostics_age(fb_->diagnostics))) return "joint_diagnostics feedback is stale";
    if (!all_joints_online()) return "not all joints are online";
    if (auto f = feedback::diagnostics_fault(fb_->diagnostics)) return f;
    for (double p : feedback::latest_joint_state(fb_->states).positions) {
      if (!std::isfinite(p)) return "joint_states contains a non-finite value";
    }
    return std::nullopt;
  }

  // Called before stall_check and apply_events in a tick, so samples are labelled with the state
  // they were measured in and not with one those calls have just entered. Pairs are dropped unless
  // a finger from 1 to 4 is opposing or parking.
  void record_pairs(const OppositionStatus& status, Clock::time_point qc_start) {
    auto pairing = feedback::pair_feedback(fb_->states, fb_->diagnostics);
    const std::size_t finger = status.active_finger.value_or(0);
    if (finger < 1 || finger > 4 ||
        (status.state != OppositionState::Opposing && status.state != OppositionState::Parking)) {
      return;
    }
    auto& controller = run_->controller();
    for (const auto& pair : pairing.pairs) {
      opposition::OppositionObservation o = controller.make_public_observation();
      o.sample.positions = pair.positions;
      o.sample.currents = pair.currents;
      o.sample.status_words = pair.status_words;
      o.sample.error_codes = pair.error_codes;
      o.sample.online = pair.present;
      // A frame received before qc_start gets time 0, since the negative difference would wrap in
      // the unsigned cast. One received 1500 ms after it gets 1500.
      const auto since = pair.received > qc_start ? pair.received - qc_start : feedback::Duration{0};
      o.sample.time_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
      if ((o.phase == 4 || o.phase == 5) && o.finger >= 1 && o.finger <= 4) opposition::ingest_observation(qc_, o);
    }
  }

  // A finger held in the approach past the stall limit is flagged and parked.
  std::optional<std::string> stall_check(const opposition::JointSnapshot& snap, Clock::time_point now) {
    const OppositionStatus status = run_->controller().controller_status();
    const auto finger = opposition::update_stalled_finger(
        stall_, static_cast<std::uint8_t>(status.state), static_cast<std::uint8_t>(status.stage), run_->engaged(),
        status.active_finger.value_or(0), now, ctx_.stall_limit);
    if (!finger) return std::nullopt;
    // The finger number runs from 1 to 4, hence the minus 1. The flag is set before parking is
    // tried, so loop_end still names the finger when begin_parking fails.
    stalled_[*finger - 1] = true;
    if (!run_->controller().begin_parking(snap)) return step_error("skip stalled finger");
    return std::nullopt;
  }

  // The supervisor's events in order; true once the finish came.
  std::expected<bool, std::string> apply_events(const opposition::JointSnapshot& snap, Clock::time_point now) {
    auto& c = run_->controller();
    // The event list is built once from the status at entry. Cases that need the current finger
    // read the status again, because an earlier event in the list may have changed it.
    for (const auto& e : opposition::supervise_stall(supervisor_, c.controller_status(), now)) {
      using Kind = opposition::SupervisorEvent::Kind;
      switch (e.kind) {
        case Kind::StartFirstFinger:
          if (!c.start_first_finger()) return std::unexpected(step_error("start opposition"));
          break;
        case Kind::SetInternalForce: {
          if (!c.set_internal_force(e.force.value_or(0))) return std::unexpected(step_error("set opposition force"));
          // Updated only after the controller accepted the force, so progress text and command
          // records never show one it refused.
          force_n_ = e.force.value_or(0);
          const std::size_t f = c.controller_status().active_finger.value_or(0);
          // Counts the forces given to the active finger, stopping at three. A fourth leaves the
          // count at 3, which keeps the equality test in loop_end true and the small integer from
          // wrapping.
          if (f >= 1 && f <= 4 && stage_counts_[f - 1] < kStagesPerFinger) ++stage_counts_[f - 1];
          break;
        }
        case Kind::ParkFinger:
          if (!c.begin_parking(snap)) return std::unexpected(step_error("advance opposition"));
          break;
        case Kind::Finish:
          (void)opposition::reset_controller(*run_, snap);
          // Any events after the finish are dropped, and the loop ends before another step is
          // taken.
          return true;
      }
    }
    return false;
  }

  ThumbOppositionOutcome control_loop() {
    auto& controller = run_->controller();
    const Clock::time_point start = Clock::now();
    const auto first = feedback::latest_joint_state(fb_->states);
    if (!opposition::start_opposition_controller(*run_, joint_snapshot(first, right_, start, start))) {
      return failure_end(not_evaluated(step_error("start opposition controller")));
    }
    feedback::arm_diagnostics_watch(fb_->diagnostics);
    // The tracker gets the same start time as the snapshots and record_pairs, so sample times and
    // controller times count from one zero.
    qc_ = opposition::new_thumb_opposition_tracker(right_ ? 1 : 0, start);
    if (!controller.set_internal_force(kInitialForce)) {
      return failure_end(not_evaluated(step_error("set opposition force")));
    }
    force_n_ = kInitialForce;
    if (!controller.begin_initialization(joint_snapshot(feedback::latest_joint_state(fb_->states), right_, start,
                                                        Clock::now()))) {
      return failure_end(not_evaluated(step_error("initialize opposition")));
    }
    // Pairing is switched on after the last early return of this method, and each break from the
    // loop leads to the two lines that switch it off again.
    feedback::set_pairing(fb_->states, true);
    feedback::set_pairing(fb_->diagnostics, true);
    supervisor_.enabled = true;

    ItemSender sender(control_, qc_);
    std::optional<std::string> error;
    bool completed = false;
    bool timed_out = false;
    Clock::time_point next = Clock::now();
    Clock::time_point last_step = next;
    for (;;) {
      if (ctx_.cancelled()) {
        error = "operation cancelled by Ctrl+C";
        break;
      }
      Clock::time_point now = Clock::now();
      // At the deadline the stall check runs once more, so a finger that has also passed the stall
      // limit is named in the message beside the timeout. Its error is ignored because the loop
      // ends with the timeout in either case.
      if (now >= deadline_) {
        (void)stall_check(joint_snapshot(feedback::latest_joint_state(fb_->states), right_, start, now), now);
        error = "diagnostic item timed out";
        timed_out = true;
        break;
      }
      if (auto problem = feedback_problem()) {
        error = problem;
        break;
      }
      const auto latest = feedback::latest_joint_state(fb_->states);
      const auto snap = joint_snapshot(latest, right_, start, now);
      show_progress(controller.controller_status());
      record_pairs(controller.controller_status(), start);
      if (auto e = stall_check(snap, now)) {
        error = e;
        break;
      }
      auto finished = apply_events(snap, now);
      if (!finished) {
        error = finished.error();
        break;
      }
      if (*finished) {
        completed = true;
        break;
      }
      // Filled in after apply_events, so a force or stage entered in this tick labels the command
      // sent in the same tick.
      sender.latest = latest;
      sender.status = controller.controller_status();
      sender.force_n = force_n_;
      // dt is the measured time since the previous step, not the nominal tick, so a late tick
      // passes a longer interval. On the first pass it is close to 0.
      const double dt = std::chrono::duration<double>(now - last_step).count();
      last_step = now;
      if (!opposition::run_opposition_step(*run_, snap, sender, dt)) {
        error = step_error("send opposition command");
        break;
      }
      // With a 10 ms tick, a target of 110 ms and a clock already at 125 ms, next becomes 125 and
      // the loop goes on without sleeping. Advancing from the target and not from the clock keeps
      // on-time ticks from drifting.
      next += ctx_.tick;
      now = Clock::now();
      if (next <= now) next = now;  // a late tick does not pile up
      else std::this_thread::sleep_until(next);
    }
    feedback::set_pairing(fb_->states, false);
    feedback::set_pairing(fb_->diagnostics, false);
    ctx_.progress("shutting the hand down");
    return loop_end(error, completed, timed_out);
  }

  // Runs on each tick but reports only when the text differs from the last one, so a held stage
  // yields one line.
  void show_progress(const OppositionStatus& status) {
    std::string text = opposition_progress(status, force_n_);
    if (text == shown_) return;
    ctx_.progress(text);
    shown_ = std::move(text);
  }

  // Turns the way the loop ended into an outcome. A stall alone gives FingerStall; a stall
  // together with an error keeps both messages but takes the error's reason. An unconfirmed
  // shutdown overrides any of these with UnsafeEnd.
  ThumbOppositionOutcome loop_end(const std::optional<std::string>& error, bool completed, bool timed_out) {
    ThumbOppositionOutcome out;
    out.stalled_fingers = stalled_;
    out.stall_limit_s = static_cast<std::uint64_t>(ctx_.stall_limit.count());
    const bool any_stall = std::ranges::any_of(stalled_, [](bool s) { return s; });
    const std::string stall_message = stage1_timeout_message(stalled_, out.stall_limit_s);
    if (any_stall && error) out.message = stall_message + "; " + *error;
    else if (any_stall) out.message = stall_message;
    else if (error) out.message = *error;
    if (any_stall && !error) out.reason = OppositionEndReason::FingerStall;
    else if (error) out.reason = timed_out ? OppositionEndReason::TimeOut : OppositionEndReason::LoopFailure;
    else out.reason = OppositionEndReason::None;
    // Needs the supervisor's finish, no error and three forces for each finger. A finger parked
    // for a stall before its third force keeps a lower count, so the run is then not complete even
    // though the loop finished normally.
    const bool stages_complete =
        completed && !error && std::ranges::all_of(stage_counts_, [](std::uint8_t n) { return n == kStagesPerFinger; });

    // The hand is shut down before the report is assembled because the report takes the shutdown
    // result as an input.
    const hand::ShutdownReport shutdown = hand::finish_with_feedback(control_, *fb_);
    const bool safe = hand::is_safe_shutdown(shutdown);
    if (!safe) {
      if (!out.message) out.message = "safe shutdown was not confirmed";
      out.reason = OppositionEndReason::UnsafeEnd;
    }
    take_shutdown(out, shutdown);
    const auto report = opposition::assemble_opposition_qc(qc_, stages_complete ? 1 : 0, safe ? 1 : 0, ctx_.sn,
                                                           std::string("opposition"));
    out.result_kind = kind_of(report.verdict);
    out.fingers = finger_results(report);
    return out;
  }

  // The hand, the context and the control are borrowed from the caller and must outlive the
  // Driver.
  const sdk::Device& hand_;
  const ThumbOppositionContext& ctx_;
  hand::OppositionHandControl& control_;
  bool right_;
  Clock::time_point deadline_;
  std::optional<Feedback> fb_;
  // Declared before run_ so that it is destroyed after it: the run was created with a reference to
  // this log.
  std::unique_ptr<opposition::OppositionLog> log_;
  std::unique_ptr<opposition::OppositionRunState> run_;
  opposition::OppositionQcState qc_{};
  opposition::StalledFingerDetector stall_;
  opposition::StallSupervisor supervisor_;
  // This array and stalled_ are indexed by finger number minus 1.
  std::array<std::uint8_t, 4> stage_counts_{};
  std::array<bool, 4> stalled_{};
  double force_n_ = 0;
  std::string shown_;  // the last progress text
};

}  // namespace

std::string_view doctor_finger_name(std::size_t finger) {
  static constexpr std::string_view kNames[] = {"index", "middle", "ring", "pinky"};
  // Any number outside 1 to 4 yields "thumb", including the 0 used elsewhere for no active finger,
  // so callers that need a real finger test the range first.
  return finger >= 1 && finger <= 4 ? kNames[finger - 1] : std::string_view("thumb");
}

// Flags for the second and fourth finger with 30 seconds give "stage 1 approach timed out after 30
// s on: middle, pinky". With no flag set the list is empty, so loop_end uses the text only after
// finding a stall.
std::string stage1_timeout_message(const std::array<bool, 4>& stalled, std::uint64_t seconds) {
  std::string names;
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    if (!stalled[i]) continue;
    if (!names.empty()) names += ", ";
    names += doctor_finger_name(i + 1);
  }
  return "stage 1 approach timed out after " + std::to_string(seconds) + " s on: " + names;
}

std::string step_error(std::string_view step) { return std::string(step) + " failed"; }



std::expected<ThumbOppositionOutcome, std::string> run_thumb_opposition_item(const sdk::Device& hand,
                                                                            const ThumbOppositionContext& ctx) {
  // The length test comes first so that index 3 exists. The fourth character decides the side, J
  // for left and K for right; anything else is returned as an error, because side-dependent
  // control cannot start without it.
  if (ctx.sn.size() < 4 || (ctx.sn[3] != 'J' && ctx.sn[3] != 'K')) {
    return std::unexpected("cannot determine handedness from Hand 2 serial number " + ctx.sn);
  }
  const bool right = ctx.sn[3] == 'K';
  // A lost connection is an outcome and not an error, so the caller still gets a reason and the
  // stall limit to report.
  if (!hand.is_connected()) {
    ThumbOppositionOutcome out;
    out.message = "device is no longer connected";
    out.reason = OppositionEndReason::Failure;
    out.stall_limit_s = static_cast<std::uint64_t>(ctx.stall_limit.count());
    return out;
  }
  // The control is owned here and lent to the Driver, which is gone by the end of the next
  // statement, so the release guard below still has a live control to work on.
  auto control = hand::new_hand_control(hand, right, ctx.timing);
  ThumbOppositionOutcome out = Driver(hand, ctx, *control, right).run();
  // The release guard: a second finish that finds nothing to do after a clean end, and says what is left otherwise.
  if (auto warning = hand::release_guard_warning(hand::release_guard(*control))) {
    // The warning goes both into the outcome and to the live callback.
    out.warnings.push_back(*warning);
    ctx.warn(*warning);
  }
  return out;
}

}  // namespace zarn::doctor
