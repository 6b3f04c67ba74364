/*
 * Integrates a first-order position loop for all joints on the 1 ms grid. The public calls that
 * read or move the state take the mutex and first bring it up to their time through
 * advance_locked, which must run with the lock held. Targets come from the idle cycle until
 * command or hold sets commanded_, which nothing here clears.
 */
#include "live/hand_motion.hpp"

#include <algorithm>
#include <cmath>

namespace zarn::sim::live {
namespace {

constexpr double kStep = 0.001;      // s
constexpr double kLag = 0.04;        // s: the time constant of the position loop
constexpr double kMaxSpeed = 6.0;    // rad/s
constexpr double kMaxEffort = 2.0;   // the effort the loop reports saturates here
constexpr std::size_t kJointsPerFinger = 4;
constexpr std::int64_t kSettleSteps = 5000;  // 5 s

std::int64_t grid(double t) { return static_cast<std::int64_t>(std::floor(t / kStep)); }

}  // namespace

HandMotion::HandMotion(HandPoses poses, std::uint64_t seed) : poses_(poses), cycle_(seed) {
  kp_.fill(2.0);
  kd_.fill(0.05);
}

double HandMotion::idle_target(std::size_t joint, double t) const {
  const double c = cycle_.closure(joint / kJointsPerFinger, t);
  return poses_.open[joint] + c * (poses_.closed[joint] - poses_.open[joint]);
}

void HandMotion::advance_locked(double t) {
  const std::int64_t until = grid(t);
  if (!started_) {
    started_ = true;
    step_ = until;
    const double at = kStep * static_cast<double>(step_);
    for (std::size_t j = 0; j < kHandJoints; ++j) state_.position[j] = idle_target(j, at);
  }
  // After a long time unobserved the loop has long settled: start from the settled state one second back
  // instead of integrating every step of the gap.
  if (until - step_ > kSettleSteps) {
    // Velocity restarts at zero and the last 1000 steps are still integrated, so velocity and
    // effort are fresh again by the requested time.
    step_ = until - kSettleSteps / 5;
    const double at = kStep * static_cast<double>(step_);
    for (std::size_t j = 0; j < kHandJoints; ++j) {
      state_.position[j] = commanded_ ? target_[j] : idle_target(j, at);
      state_.velocity[j] = 0;
    }
  }
  // When t lies at or before step_ the loop does not run, so time never goes backwards.
  for (; step_ < until; ++step_) {
    const double at = kStep * static_cast<double>(step_ + 1);
    for (std::size_t j = 0; j < kHandJoints; ++j) {
      const double target = commanded_ ? target_[j] : idle_target(j, at);
      // The speed limit takes over once the error reaches 6.0 * 0.04 = 0.24 rad; an error of 0.06
      // rad gives 1.5 rad/s.
      const double v = std::clamp((target - state_.position[j]) / kLag, -kMaxSpeed, kMaxSpeed);
      const auto [lo, hi] = poses_.limits[j];
      const double p = std::clamp(state_.position[j] + v * kStep, lo, hi);
      // Taken from the clamped position, so a joint pushed against its limit reports zero
      // velocity.
      state_.velocity[j] = (p - state_.position[j]) / kStep;
      state_.position[j] = p;
      state_.effort[j] = std::clamp(kp_[j] * (target - p) - kd_[j] * state_.velocity[j], -kMaxEffort, kMaxEffort);
    }
  }
  for (std::size_t f = 0; f < kFingers; ++f) {
    double sum = 0;
    for (std::size_t k = 0; k < kJointsPerFinger; ++k) {
      const std::size_t j = f * kJointsPerFinger + k;
      // The span keeps its sign: a joint going from 0.12 open to 0 closed and now at 0.03 gives
      // -0.09 / -0.12 = 0.75.
      const double span = poses_.closed[j] - poses_.open[j];
      if (std::abs(span) > 1e-9) sum += std::clamp((state_.position[j] - poses_.open[j]) / span, 0.0, 1.0);
    }
    state_.closure[f] = sum / kJointsPerFinger;
  }
}

HandMotion::State HandMotion::at(double t) {
  std::lock_guard lock(mu_);
  advance_locked(t);
  return state_;
}

bool HandMotion::command(std::span<const double, kHandJoints> positions, double t) {
  if (!std::ranges::all_of(positions, [](double p) { return std::isfinite(p); })) return false;
  std::lock_guard lock(mu_);
  // The steps up to t must run against the old target before it is replaced.
  advance_locked(t);
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    target_[j] = std::clamp(positions[j], poses_.limits[j].lower, poses_.limits[j].upper);
  }
  commanded_ = true;
  return true;
}

void HandMotion::hold(double t) {
  std::lock_guard lock(mu_);
  advance_locked(t);
  // With the target at the position itself, the next step computes zero speed, so the joint stops
  // without lag.
  target_ = state_.position;
  commanded_ = true;
}

// The gains enter only the reported effort; kLag and kMaxSpeed alone shape the motion.
void HandMotion::set_gains(std::span<const double, kHandJoints> kp, std::span<const double, kHandJoints> kd) {
  std::lock_guard lock(mu_);
  std::ranges::copy(kp, kp_.begin());
  std::ranges::copy(kd, kd_.begin());
}

}  // namespace zarn::sim::live
