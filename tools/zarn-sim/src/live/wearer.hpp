#pragma once
// The person inside a simulated glove, as joint angles over the device's time since boot: in the cycle mode the
// hand opens and closes on its own; asked for a calibration pose, the wearer takes it and holds it with a slight
// tremor; asked for a tactile motion, repeats it. A change of mode first opens the palm (0.15 s), then moves into
// the new mode (0.2 s), so that the hand has clearly moved and is settled within half a second.
//
// The wearer's pinches are solved for its own hand, so that the fingertips meet. Thread-safe: the device thread
// samples while a control command changes the mode.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "live/motion_cycle.hpp"
#include "zarn/sim/wear_mode.hpp"

namespace zarn::gauge {
struct HandModel;
}

namespace zarn::sim::live {

inline constexpr std::size_t kWearerAngles = 21;
using WearerAngles = std::array<double, kWearerAngles>;

class Wearer {
 public:
  Wearer(const gauge::HandModel& hand, std::uint64_t seed);
  ~Wearer();

  // The mode from the start, with no change to go through.
  void start(const WearMode& mode);
  // The mode from `t` on: the hand leaves where it is at `t`.
  void change(const WearMode& mode, double t);

  // The right hand's angles (a left glove mirrors them), within the joint limits.
  WearerAngles angles(double t) const;
  // How far finger f (thumb 0) is closed, 0 open to 1 closed: what its tactile zone presses with.
  double closure(std::size_t finger, double t) const;

 private:
  struct Segment;
  const Segment& segment_at(double t, std::shared_ptr<const Segment>& hold) const;
  WearerAngles target(const Segment& s, double t) const;
  WearerAngles cycle_angles(double t) const;
  // Under mu_: a segment of that mode, with a held pose's angles; poses() solves them on first need.
  std::shared_ptr<Segment> segment_of(const WearMode& mode) const;
  const std::vector<std::vector<double>>& poses() const;

  std::unique_ptr<const gauge::HandModel> hand_;  // behind a pointer: the kinematics stay in the .cpp files
  std::uint64_t seed_;
  MotionCycle cycle_;
  mutable std::mutex mu_;
  std::shared_ptr<const Segment> latest_;                          // under mu_
  mutable std::optional<std::vector<std::vector<double>>> poses_;  // under mu_, solved on first need
};

}  // namespace zarn::sim::live
