// The slew limiter that drives the hand while the controller is not engaged, and the effort compensator that
// turns the model's bias torques into efforts.
#include <cmath>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/cycle.hpp"

namespace zarn::doctor::opposition {

// Checks finiteness only, not joint limits; one NaN or infinity in either vector rejects the
// snapshot.
std::expected<void, std::string> validate_joint_snapshot(const JointSnapshot& s) {
  if (!s.positions.allFinite() || !s.velocities.allFinite()) {
    return std::unexpected("joint snapshot positions and velocities must be finite");
  }
  return {};
}

std::expected<std::unique_ptr<JointTargetLimiter>, std::string> new_target_limiter(double max_speed_rad_s) {
  if (!std::isfinite(max_speed_rad_s) || max_speed_rad_s <= 0) {
    return std::unexpected("max_speed_rad_s must be finite and positive");
  }
  return std::make_unique<JointTargetLimiter>(max_speed_rad_s);
}

std::expected<void, std::string> JointTargetLimiter::set_limiter_target(const JointVector& target) {
  if (!target.allFinite()) return std::unexpected("target must contain only finite values");
  const std::lock_guard lock(mutex_);
  target_ = target;
  return {};
}

// The first step without a prior reset starts from the measured pose. After that the reference
// follows its own output, not the measurement.
std::expected<JointTargets, std::string> JointTargetLimiter::limiter_step(const JointSnapshot& snapshot, double dt) {
  if (auto ok = validate_joint_snapshot(snapshot); !ok) return std::unexpected(ok.error());
  const std::lock_guard lock(mutex_);
  if (!initialized_) {
    reference_ = snapshot.positions;
    initialized_ = true;
  }
  // The floor keeps the velocity division below defined when dt is zero or negative.
  const double d = std::max(dt, 0.0001);
  const double limit = max_speed_rad_s_ * d;
  // Each joint is limited separately, so joints with less travel arrive first. With a limit of
  // 0.02, a gap of 0.30 moves 0.02 and a gap of 0.01 closes fully.
  const JointVector step = (target_ - reference_).cwiseMax(-limit).cwiseMin(limit);
  reference_ += step;
  JointTargets out;
  out.positions = reference_;
  out.velocities = step / d;
  return out;
}

// Moves the reference but leaves target_ alone, so later steps slew from the measured pose towards
// the earlier target.
std::expected<void, std::string> JointTargetLimiter::reset_limiter(const JointSnapshot& snapshot) {
  if (auto ok = validate_joint_snapshot(snapshot); !ok) return ok;
  const std::lock_guard lock(mutex_);
  reference_ = snapshot.positions;
  initialized_ = true;
  return {};
}

// Callers hold mutex_. One model is kept at a time, so the sequence left, right, left builds
// three.
void EffortCompensator::ensure_side_model(HandSide side) {
  const bool right = side == HandSide::right;
  if (model_ && model_->side == right) return;
  model_ = model_for_side(side);
  ++models_built_;
}

// Builds the model ahead of time, so the next compensation for the same side need not.
std::expected<void, std::string> EffortCompensator::reset_compensation(const JointSnapshot& snapshot) {
  if (auto ok = validate_joint_snapshot(snapshot); !ok) return ok;
  const std::lock_guard lock(mutex_);
  ensure_side_model(snapshot.side);
  return {};
}

std::expected<JointVector, std::string> EffortCompensator::compute_compensation(const JointSnapshot& snapshot) {
  if (auto ok = validate_joint_snapshot(snapshot); !ok) return std::unexpected(ok.error());
  const std::lock_guard lock(mutex_);
  ensure_side_model(snapshot.side);
  // Position and velocity must be in place before the update, which derives the bias torques from
  // both.
  model_->q = snapshot.positions;
  model_->qd = snapshot.velocities;
  update_model_state(*model_);
  // Torques are divided by the scale first, so the limit applies to the resulting effort.
  return (model_->bias_torques / torque_scale_).cwiseMax(-effort_limit_).cwiseMin(effort_limit_);
}

std::optional<HandSide> EffortCompensator::model_side() const {
  const std::lock_guard lock(mutex_);
  if (!model_) return std::nullopt;
  return model_->side ? HandSide::right : HandSide::left;
}

std::size_t EffortCompensator::models_built() const {
  const std::lock_guard lock(mutex_);
  return models_built_;
}

}  // namespace zarn::doctor::opposition
