/*
 * Turns measured joint snapshots into joint commands, one cycle per call. Targets come from the
 * controller while engaged_ is set and from the slew limiter otherwise; they are then rate
 * limited, bounded, given compensating efforts and sent. The controller, limiter, compensator and
 * last commanded reference are shared under path_mutex_, while the recorder hook has a mutex of
 * its own. start_opposition_controller seeds that state from a snapshot before engaging, and
 * reset_controller disengages.
 */
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/cycle.hpp"

#include <cmath>

#include "diagnosis/device/zarn_hand2/opposition/controller_internal.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/joint_limits.hpp"

namespace zarn::doctor::opposition {

// A cycle already under way keeps its own copy of the old hook, so that hook can still receive a
// record after this returns. A null hook turns recording off.
void OppositionRunState::set_recorder_hook(std::shared_ptr<OppositionRecorderHook> hook) {
  const std::lock_guard lock(recorder_mutex_);
  recorder_ = std::move(hook);
}

// A cycle holds path_mutex_ until its command is sent and recorded, so this call can wait that
// long.
bool OppositionRunState::engaged() const {
  const std::lock_guard lock(path_mutex_);
  return engaged_;
}

std::expected<std::unique_ptr<OppositionRunState>, std::string> new_opposition_run_state(OppositionLog& log,
                                                                                         double max_speed_rad_s) {
  // The limiter factory rejects a speed that is not finite and positive, so the controller is not
  // created with one.
  auto limiter = new_target_limiter(max_speed_rad_s);
  if (!limiter) return std::unexpected(limiter.error());
  OppositionConfig config = default_opposition_config();
  config.max_command_speed_rad_s = max_speed_rad_s;
  auto controller = OppositionController::create(log, config);
  if (!controller) return std::unexpected(controller.error());
  return std::unique_ptr<OppositionRunState>(
      new OppositionRunState(std::move(*controller), std::move(*limiter), max_speed_rad_s));
}

std::expected<void, std::string> reset_opposition_to_snapshot(OppositionRunState& run, const JointSnapshot& snapshot) {
  // Validation comes before the lock and the resets, so a non-finite snapshot changes nothing.
  if (auto ok = validate_joint_snapshot(snapshot); !ok) return ok;
  const std::lock_guard lock(run.path_mutex_);
  if (auto ok = run.limiter_->reset_limiter(snapshot); !ok) return ok;
  if (auto ok = run.controller_->sync_to_measured(snapshot); !ok) return ok;
  if (auto ok = run.compensator_.reset_compensation(snapshot); !ok) return ok;
  // The reference moves to the measured pose only after all three parts have accepted the
  // snapshot; the next slewed command then starts from where the hand is.
  run.reference_ = snapshot.positions;
  run.initialized_ = true;
  return {};
}

std::expected<void, std::string> start_opposition_controller(OppositionRunState& run, const JointSnapshot& snapshot) {
  // The reset takes path_mutex_ itself, so the lock below is taken only after it returns. A failed
  // reset leaves engaged_ as it was.
  if (auto ok = reset_opposition_to_snapshot(run, snapshot); !ok) return ok;
  const std::lock_guard lock(run.path_mutex_);
  run.engaged_ = true;
  return {};
}

std::expected<void, std::string> reset_controller(OppositionRunState& run,
                                                  const std::optional<JointSnapshot>& snapshot) {
  if (snapshot) {
    if (auto ok = validate_joint_snapshot(*snapshot); !ok) return ok;
  }
  const std::lock_guard lock(run.path_mutex_);
  run.controller_->reset_controller();
  if (snapshot) {
    // The disengaged cycles that follow head for the measured pose. Without a snapshot the limiter
    // keeps its earlier target.
    if (auto ok = run.limiter_->set_limiter_target(snapshot->positions); !ok) return ok;
  }
  run.engaged_ = false;
  return {};
}

std::expected<void, std::string> opposition_command_cycle(OppositionRunState& run, const JointSnapshot& snapshot,
                                                          JointCommandSender& sender, double requested_dt) {
  std::shared_ptr<OppositionRecorderHook> hook;
  {
    const std::lock_guard lock(run.recorder_mutex_);
    hook = run.recorder_;
  }
  // Dropping an inactive hook here spares the controller snapshot further down.
  if (hook && !hook->is_active()) hook.reset();

  const std::lock_guard lock(run.path_mutex_);
  if (auto ok = validate_joint_snapshot(snapshot); !ok) return ok;
  // A late cycle must not earn a large step: at 2 rad/s a requested 0.2 s counts as 0.05 s and
  // allows 0.1 rad. The lower bound keeps the division by dt finite.
  const double dt = std::clamp(requested_dt, 0.0001, 0.05);

  JointTargets target;
  std::optional<std::size_t> active_finger;
  if (run.engaged_) {
    auto step = run.controller_->opposition_controller_step(snapshot, dt);
    if (!step) return std::unexpected(step.error());
    target = step->targets;
    if (step->finger_active) active_finger = step->active_finger;
  } else {
    auto step = run.limiter_->limiter_step(snapshot, dt);
    if (!step) return std::unexpected(step.error());
    target = *step;
  }
  if (!run.initialized_) {
    run.reference_ = snapshot.positions;
    run.initialized_ = true;
  }

  auto compensation = run.compensator_.compute_compensation(snapshot);
  if (!compensation) return std::unexpected(compensation.error());

  const JointLimitTable& limits = joint_limits(snapshot.side == HandSide::right);
  const double slew = run.max_speed_rad_s_ * dt;
  const double effort_limit = run.compensator_.effort_limit();
  OppositionJointCommand command;
  for (std::size_t j = 0; j < kJoints; ++j) {
    const auto i = static_cast<Eigen::Index>(j);
    const double old = run.reference_[i];
    const bool active = is_task_joint(active_finger, j);
    // Joints of the active finger take the controller's target directly, with zero velocity; the
    // others slew. At 2 rad/s and dt 0.01, a joint at 0.50 with target 0.80 is sent to 0.52 at 2
    // rad/s.
    double next = active ? target.positions[i] : old + std::clamp(target.positions[i] - old, -slew, slew);
    double velocity = active ? 0.0 : (next - old) / dt;
    // The safety bound comes last: a clamped joint is held there, not driven on.
    const double bounded = clamp_to_limit(limits, j, next);
    if (bounded != next) velocity = 0.0;
    next = bounded;
    // Active joints update the reference too, so a joint that leaves the task slews on from its
    // last command without a jump.
    run.reference_[i] = next;
    command.position[i] = next;
    command.velocity[i] = velocity;
    command.kp[i] = kCommandKp;
    command.kd[i] = kCommandKd;
    // The compensation is already within the limit, but adding the target effort can exceed it, so
    // the sum is clamped again.
    command.effort[i] = std::clamp(target.efforts[i] + (*compensation)[i], -effort_limit, effort_limit);
  }

  OppositionSnapshot opposition;
  OppositionStatus status;
  if (hook) {
    opposition = run.controller_->controller_snapshot();
    status = opposition.status;
  }
  auto sent = sender.send_joint_command(command, active_finger.has_value(), dt);
  // Recording may have stopped during the send, hence the second check. A failed send is recorded
  // with its error before that error is returned.
  if (hook && hook->is_active()) {
    hook->record_cycle({std::chrono::system_clock::now(), std::chrono::steady_clock::now(), requested_dt, dt,
                        snapshot, status, target, command, active_finger.has_value(), opposition,
                        sent ? std::nullopt : std::optional<std::string>(sent.error())});
  }
  return sent;
}

}  // namespace zarn::doctor::opposition
