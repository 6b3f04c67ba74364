/*
 * Puts a HandMotion on the steady clock: both reads and commands are stamped with seconds since
 * construction, so the motion advances only when one of them is called.
 */
#include "zarn/sim/live_robot_hand.hpp"

#include <chrono>

#include "live/hand_motion.hpp"
#include "live/robot_hands.hpp"

namespace zarn::sim {
namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LiveRobotHand::LiveRobotHand(std::uint64_t seed)
    : motion_(std::make_unique<live::HandMotion>(live::robot_hand_poses(), seed)), boot_ns_(steady_ns()) {}

LiveRobotHand::~LiveRobotHand() = default;

double LiveRobotHand::now_s() const { return static_cast<double>(steady_ns() - boot_ns_) * 1e-9; }

std::array<double, LiveRobotHand::kJoints> LiveRobotHand::positions() const { return motion_->at(now_s()).position; }

bool LiveRobotHand::command(std::span<const double> positions) {
  // The size must be checked first, because first<kJoints>() requires at least that many elements.
  if (positions.size() != kJoints) return false;
  return motion_->command(positions.first<kJoints>(), now_s());
}

}  // namespace zarn::sim
