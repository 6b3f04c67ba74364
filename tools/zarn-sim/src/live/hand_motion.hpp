#pragma once
// A robot hand's 20 joints (thumb, index, middle, ring, pinky; four each, in the hands' joint order) under
// position control. Each joint follows its target with a short lag and a speed limit and never leaves its
// limits. The target is the hand's own open-and-close cycle until the host commands positions; from then
// on it is the last command (an emergency stop makes it the present position).
//
// The state advances on a fixed 1 ms grid, so it depends on the commands and their times, not on how
// often it is looked at.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "live/motion_cycle.hpp"

namespace zarn::sim::live {

inline constexpr std::size_t kHandJoints = 20;

struct JointRange {
  double lower = 0;
  double upper = 0;
};

struct HandPoses {
  std::array<JointRange, kHandJoints> limits;
  std::array<double, kHandJoints> open;
  std::array<double, kHandJoints> closed;
};

class HandMotion {
 public:
  struct State {
    std::array<double, kHandJoints> position{};
    std::array<double, kHandJoints> velocity{};
    std::array<double, kHandJoints> effort{};
    std::array<double, kFingers> closure{};  // 0 open to 1 closed, from the positions
  };

  HandMotion(HandPoses poses, std::uint64_t seed);

  // The state at time t (seconds since boot); a time before the last one gives the last state.
  State at(double t);
  // New targets from time t on, each clamped into its joint's limits. False (and nothing changes) when a
  // value is not finite.
  bool command(std::span<const double, kHandJoints> positions, double t);
  // Holds the present positions from time t on.
  void hold(double t);
  // The MIT gains of the position loop, which shape the efforts it reports.
  void set_gains(std::span<const double, kHandJoints> kp, std::span<const double, kHandJoints> kd);

  const HandPoses& poses() const { return poses_; }

 private:
  void advance_locked(double t);
  double idle_target(std::size_t joint, double t) const;

  std::mutex mu_;
  HandPoses poses_;
  MotionCycle cycle_;
  bool started_ = false;
  bool commanded_ = false;
  std::int64_t step_ = 0;  // the grid step the state stands at
  std::array<double, kHandJoints> target_{};
  std::array<double, kHandJoints> kp_{};
  std::array<double, kHandJoints> kd_{};
  State state_;
};

}  // namespace zarn::sim::live
