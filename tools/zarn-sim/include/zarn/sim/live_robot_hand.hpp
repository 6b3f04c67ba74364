#pragma once
// The simulator's ZH1 robot hand on its own, for host code that talks to a hand through something other than the
// device protocol (a driver stand-in in tests): 20 joints that open and close on their own until commanded, then
// follow the last command within their limits, on the steady clock from the hand's creation.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace zarn::sim {

namespace live {
class HandMotion;
}

class LiveRobotHand {
 public:
  static constexpr std::size_t kJoints = 20;

  explicit LiveRobotHand(std::uint64_t seed = 1);
  ~LiveRobotHand();
  LiveRobotHand(const LiveRobotHand&) = delete;
  LiveRobotHand& operator=(const LiveRobotHand&) = delete;

  // The joint positions now, radians, thumb S1 to pinky S4.
  std::array<double, kJoints> positions() const;
  // New targets from now on, clamped into the joint limits; false (nothing changes) unless 20 finite values.
  bool command(std::span<const double> positions);

 private:
  double now_s() const;
  std::unique_ptr<live::HandMotion> motion_;
  std::int64_t boot_ns_ = 0;
};

}  // namespace zarn::sim
