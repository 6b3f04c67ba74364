// The controller's states and transitions; the opposing stage's geometry is in controller_opposing.cpp.
#include <fmt/format.h>

#include <Eigen/Geometry>
#include <cmath>

#include "diagnosis/device/zarn_hand2/opposition/controller_internal.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/controller.hpp"

namespace zarn::doctor::opposition {
namespace {

// Fills the four consecutive joints from first on. Callers pass 0 for the thumb and 4 * f for
// finger f, so finger 2 occupies joints 8 to 11; first + 3 must stay inside the posture.
void put_quadruple(JointVector& posture, std::size_t first, const Quadruple& values) {
  for (std::size_t k = 0; k < 4; ++k) posture[static_cast<Eigen::Index>(first + k)] = values[k];
}

}  // namespace

// Checks the configuration before anything is constructed, so a bad value gives the caller the
// check's message and no controller.
std::expected<std::unique_ptr<OppositionController>, std::string> OppositionController::create(
    OppositionLog& log, OppositionConfig config) {
  if (auto ok = check_config(config); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<OppositionController>(new OppositionController(log, std::move(config)));
}

// Callers build the line under the mutex and pass it here after the lock's scope has ended, so the
// log isn't entered while the controller is locked. An empty line is dropped.
void OppositionController::emit(Line line) {
  if (line) log_->push(std::move(*line));
}

// Rebuilds the model, task frames and park signs when the hand side differs from the cached one,
// and returns at once otherwise. The caller must hold the mutex. If the frames can't be projected,
// the previous model, frames and side stay in place.
std::expected<void, std::string> OppositionController::ensure_model(HandSide side) {
  if (model_side_ == side) return {};
  OppositionModelState model = model_for_side(side);
  auto frames = project_task_frames(
      *model.model, {config_.task_point_lateral_m, config_.task_point_longitudinal_m, config_.task_point_depth_m});
  if (!frames) return std::unexpected(frames.error());
  // The park abduction's sign: the one that moves the fingertip towards the thumb's distal body at q = 0.
  for (std::size_t f = 1; f < kFingers; ++f) {
    const std::size_t joint = 4 * f + 1;
    const Vec3 tip = body_point(model, distal_body(f));
    // Axis times lever arm is the tip's velocity per unit of joint speed; a non-negative dot
    // product with the line to the thumb means a positive angle closes in.
    const Vec3 motion = model.joint_axes[joint].cross(tip - model.body_positions[joint]);
    park_directions_[f - 1] = motion.dot(model.body_positions[distal_body(0)] - tip) >= 0 ? 1.0 : -1.0;
  }
  model_ = std::move(model);
  frames_ = *frames;
  model_side_ = side;
  return {};
}

// Clears what belongs to one finger's run. distance_, normal_dot_ and entry_metrics_ aren't
// touched here and keep their last values until opposing_step writes them again.
void OppositionController::reset_finger_values() {
  stage_ = OppositionStage::None;
  approach_timer_ = 0;
  contact_timer_ = 0;
  contact_ = false;
  lead_limited_ = false;
  pressing_axis_.reset();
  alignment_ = 0;
  task_frame_mode_ = config_.task_frame_mode ? 2 : 0;
  stage2_offset_.setZero();
  expected_direction_.reset();
  max_stage1_velocity_ = 0;
  max_command_change_ = 0;
}

// Refused during a finger's motion because the threshold and the regularization scale replaced
// here are read on each opposing step. In Ready the new initial_ becomes the target of the next
// step, so the thumb moves there without a new initialization.
std::expected<void, std::string> OppositionController::set_thumb_preset(int number) {
  const std::lock_guard lock(mutex_);
  if (state_ == OppositionState::Preparing || state_ == OppositionState::Opposing ||
      state_ == OppositionState::Parking) {
    return std::unexpected("请先退出当前对指动作，再切换拇指准备姿态");
  }
  preset_ = thumb_preset(number);
  preset_number_ = number;
  // Zero for the whole hand first, then the thumb's values, so the four fingers start from zero
  // angles.
  initial_.setZero();
  put_quadruple(initial_, 0, preset_.initial_thumb);
  config_.approach_error_threshold_m = preset_.approach_error_threshold_m;
  config_.thumb_regularization_scale = preset_.thumb_regularization_scale;
  return {};
}

// NaN, infinity and negative values are rejected before the lock is taken. An accepted force acts
// from the next stage 2 step on, and zero leaves the efforts at zero.
std::expected<void, std::string> OppositionController::set_internal_force(double force_n) {
  if (!std::isfinite(force_n) || force_n < 0) return std::unexpected("internal force must be finite and non-negative");
  const std::lock_guard lock(mutex_);
  config_.internal_force_n = force_n;
  return {};
}

// Starts the command at the measured pose, so the speed-limited ramp to initial_ begins where the
// hand is and not at a stale command. The caller holds the mutex and has made sure of the model.
void OppositionController::restart_initializing(const JointSnapshot& joints) {
  command_ = joints.positions;
  state_ = OppositionState::Initializing;
  active_finger_.reset();
  phase_time_ = 0;
  preparation_ = initial_;
  opposition_reference_ = initial_;
  reset_finger_values();
}

std::expected<void, std::string> OppositionController::begin_initialization(const JointSnapshot& joints) {
  {
    const std::lock_guard lock(mutex_);
    if (auto ok = ensure_model(joints.side); !ok) return ok;
    restart_initializing(joints);
  }
  log_->push("逐指对指：开始回到初始化姿态");
  return {};
}

// In Idle this just adopts the measured pose as the command. In any other state it also drops the
// active finger and starts again from Initializing.
std::expected<void, std::string> OppositionController::sync_to_measured(const JointSnapshot& joints) {
  const std::lock_guard lock(mutex_);
  if (auto ok = ensure_model(joints.side); !ok) return ok;
  command_ = joints.positions;
  if (state_ != OppositionState::Idle) restart_initializing(joints);
  return {};
}

// Sets the targets for the active finger under the caller's lock. The preset tables have no thumb
// entry, hence the index f - 1.
OppositionController::Line OppositionController::begin_preparing() {
  const std::size_t f = *active_finger_;  // every caller has set it
  put_quadruple(preparation_, 0, preset_.thumb_preparation[f - 1]);
  put_quadruple(preparation_, 4 * f, preset_.finger_preparation[f - 1]);
  // The reference copies the preparation and then differs in the eight task joints; stage 1 pulls
  // its solution towards it, while the other joints hold the preparation.
  opposition_reference_ = preparation_;
  put_quadruple(opposition_reference_, 0, preset_.thumb_opposition_reference[f - 1]);
  put_quadruple(opposition_reference_, 4 * f, preset_.finger_opposition_reference[f - 1]);
  state_ = OppositionState::Preparing;
  phase_time_ = 0;
  reset_finger_values();
  return fmt::format("逐指对指：准备拇指与{}，其余手指保持", finger_name(f));
}

std::expected<void, std::string> OppositionController::start_first_finger() {
  Line line;
  {
    const std::lock_guard lock(mutex_);
    if (state_ != OppositionState::Ready) return std::unexpected("请先完成逐指对指初始化");
    active_finger_ = 1;
    line = begin_preparing();
  }
  emit(std::move(line));
  return {};
}

// Accepted only while opposing. Taking the measured pose as the command discards the lead built up
// against the contact, so the ramp to park_ starts from the real position.
std::expected<void, std::string> OppositionController::begin_parking(const JointSnapshot& joints) {
  Line line;
  {
    const std::lock_guard lock(mutex_);
    if (state_ != OppositionState::Opposing || !active_finger_) {
      return std::unexpected("当前手指尚未进入持续对指阶段");
    }
    const std::size_t f = *active_finger_;
    command_ = joints.positions;
    park_ = preparation_;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto thumb = static_cast<Eigen::Index>(k), finger = static_cast<Eigen::Index>(4 * f + k);
      park_[thumb] = initial_[thumb];
      park_[finger] = initial_[finger];
    }
    // Must follow the loop, which has just set this joint to its initial value. For finger 3 it is
    // joint 13 with sign park_directions_[2]: 0.2 rad and a sign of -1 give a target of -0.2.
    park_[static_cast<Eigen::Index>(4 * f + 1)] = config_.park_abduction_rad * park_directions_[f - 1];
    state_ = OppositionState::Parking;
    phase_time_ = 0;
    reset_finger_values();
    line = fmt::format("逐指对指：人工结束{}，向拇指侧摆并释放拇指", finger_name(f));
  }
  emit(std::move(line));
  return {};
}

// From Idle the way back into motion is begin_initialization: start_first_finger demands Ready,
// and sync_to_measured leaves Idle as it is.
void OppositionController::reset_controller() {
  const std::lock_guard lock(mutex_);
  state_ = OppositionState::Idle;
  active_finger_.reset();
  phase_time_ = 0;
  reset_finger_values();
}

// Runs under the step's lock once the park posture is reached. Fingers 1 to 3 hand over to the
// next one; after finger 4 the state is Done, and park_ remains as the posture to hold.
OppositionController::Line OppositionController::advance_finger() {
  const std::size_t f = *active_finger_;
  if (f < 4) {
    active_finger_ = f + 1;
    return begin_preparing();
  }
  state_ = OppositionState::Done;
  active_finger_.reset();
  phase_time_ = 0;
  reset_finger_values();
  return std::string("逐指对指：四根手指全部完成");
}

// Moves each joint towards its target by at most speed * dt: 0.5 rad/s and 0.02 s allow 0.01 rad.
// With a lead reference, task joints are then also held within the lead limit of it. This second
// clamp comes last and wins, so after a jump of the measured joint the command can move by more
// than one step.
JointTargets OppositionController::advance_command(const JointVector& target, double dt,
                                                   const JointVector* lead_reference, const JointVector& efforts,
                                                   bool* reached) {
  const double step = config_.max_command_speed_rad_s * dt;
  const double lead = config_.reference_lead_limit_rad;
  const JointVector old = command_;
  JointTargets out;
  lead_limited_ = false;
  for (std::size_t j = 0; j < kJoints; ++j) {
    const auto i = static_cast<Eigen::Index>(j);
    command_[i] += std::clamp(target[i] - command_[i], -step, step);
    if (lead_reference && is_task_joint(active_finger_, j)) {
      const double r = (*lead_reference)[i];
      command_[i] = std::clamp(command_[i], r - lead, r + lead);
      // The tolerance absorbs rounding in r + lead and r - lead. With r = 0.30 and a lead of 0.05,
      // a command of 0.355 is cut to 0.35 and counts as limited.
      if (std::abs(command_[i] - r) >= lead - 1e-12) lead_limited_ = true;
    }
    // Taken from the change really made, both clamps included; dt must not be zero.
    out.velocities[i] = (command_[i] - old[i]) / dt;
  }
  out.positions = command_;
  out.efforts = efforts;
  // Compares the command with the target, not the measured joints: it tells that the reference has
  // arrived, while the hand may still lag behind. The last step lands on the target because the
  // clamp passes a small remainder whole.
  if (reached) *reached = ((command_ - target).cwiseAbs().maxCoeff() <= 1e-12);
  return out;
}

// One control tick: the state picks the target, advance_command limits it, and a transition made
// here takes effect on the next tick. The tick that completes the preparation, for example, still
// sends the preparation target.
std::expected<ControllerStep, std::string> OppositionController::opposition_controller_step(
    const JointSnapshot& joints, double dt_in) {
  Line line;
  ControllerStep step;
  {
    const std::lock_guard lock(mutex_);
    if (auto ok = ensure_model(joints.side); !ok) return std::unexpected(ok.error());
    // The lower bound keeps the velocity division finite when two calls share a time; the upper
    // one makes a tick delayed by 0.5 s move the command as if 0.05 s had passed.
    const double dt = std::clamp(dt_in, 0.0001, 0.05);
    const JointVector zero = JointVector::Zero();
    bool reached = false;
    switch (state_) {
      case OppositionState::Idle:
        // Echoes the measured pose and leaves command_ alone, which is why initialization has to
        // reload it.
        step.targets.positions = joints.positions;
        break;
      case OppositionState::Initializing:
      case OppositionState::Ready:
        phase_time_ += dt;
        step.targets = advance_command(initial_, dt, nullptr, zero, &reached);
        if (state_ == OppositionState::Initializing && reached) {
          state_ = OppositionState::Ready;
          phase_time_ = 0;
          line = "逐指对指：初始化参考已到位，可以开始食指";
        }
        break;
      case OppositionState::Preparing:
        phase_time_ += dt;
        step.targets = advance_command(preparation_, dt, nullptr, zero, &reached);
        if (reached) {
          state_ = OppositionState::Opposing;
          stage_ = OppositionStage::Approach;
          phase_time_ = 0;
          line = fmt::format("逐指对指：开始拇指 ↔ {}，阶段 1 目标点接近", finger_name(*active_finger_));
        }
        break;
      case OppositionState::Opposing:
        line = opposing_step(joints, dt, step.targets);
        break;
      case OppositionState::Parking:
        phase_time_ += dt;
        step.targets = advance_command(park_, dt, nullptr, zero, &reached);
        if (reached) line = advance_finger();
        break;
      case OppositionState::Done:
        phase_time_ += dt;
        // Keeps commanding the last park posture; no arrival flag is needed since nothing follows.
        step.targets = advance_command(park_, dt, nullptr, zero, nullptr);
        break;
    }
    // Read after the switch, so these two fields already show the state that this tick has moved
    // to.
    step.active_finger = active_finger_;
    step.finger_active = state_ == OppositionState::Opposing && active_finger_.has_value();
  }
  emit(std::move(line));
  return step;
}

// Expects the mutex to be held, so that status and snapshot can share it without locking twice.
OppositionStatus OppositionController::status_locked() const {
  OppositionStatus s;
  s.active_finger = active_finger_;
  s.phase_time_s = phase_time_;
  s.alpha = config_.alpha;
  // Indexed by the finger number itself, unlike the preset tables, so slot 0 is the thumb's; 0.0
  // stands for no active finger.
  s.approach_threshold_m = active_finger_ ? config_.approach_error_threshold_m[*active_finger_] : 0.0;
  s.internal_force_n = config_.internal_force_n;
  s.max_stage1_velocity = max_stage1_velocity_;
  s.contact_timer_s = contact_timer_;
  s.lead_limited = lead_limited_;
  s.task_frame_mode = config_.task_frame_mode;
  s.stage = state_ == OppositionState::Opposing ? stage_ : OppositionStage::None;
  s.state = state_;
  s.approach_timer_s = approach_timer_;
  s.distance_m = distance_;
  s.normal_dot = normal_dot_;
  s.axis_alignment = alignment_;
  s.max_command_change = max_command_change_;
  return s;
}

OppositionStatus OppositionController::controller_status() const {
  const std::lock_guard lock(mutex_);
  return status_locked();
}

// Status and contact data are copied under one lock and so belong to the same step.
OppositionSnapshot OppositionController::controller_snapshot() const {
  const std::lock_guard lock(mutex_);
  return {status_locked(), contact_, pressing_axis_, alignment_, stage2_offset_, command_};
}

// The enums go out as their numeric values, so reordering them changes what readers receive.
// Finger 0 means that none is active.
OppositionObservation OppositionController::make_public_observation() const {
  const std::lock_guard lock(mutex_);
  OppositionObservation o;
  o.finger = static_cast<std::uint8_t>(active_finger_.value_or(0));
  o.phase = static_cast<std::uint8_t>(state_);
  o.stage_state = static_cast<std::uint8_t>(state_ == OppositionState::Opposing ? stage_ : OppositionStage::None);
  o.force_target = config_.internal_force_n;
  o.expected_direction = expected_direction_;
  // In stage 2 the metrics frozen at the stage's entry are reported, as the live ones go on
  // changing under pressure; before that, the latest ones are.
  o.approach = stage_ == OppositionStage::InternalForce ? entry_metrics_
                                                        : ApproachMetrics{distance_, normal_dot_, alignment_};
  o.lead_saturated = lead_limited_;
  return o;
}

int OppositionController::preset_number() const {
  const std::lock_guard lock(mutex_);
  return preset_number_;
}

// A copy that includes the force set at run time and the two values taken from the preset.
OppositionConfig OppositionController::config() const {
  const std::lock_guard lock(mutex_);
  return config_;
}

}  // namespace zarn::doctor::opposition
