#pragma once
// The person inside a simulated glove, as joint angles over the device's time since boot: in the cycle mode the
// hand opens and closes on its own; asked for a calibration pose, the wearer takes it and holds it with a slight
// tremor; asked for a tactile motion, repeats it; in the IMU-mount calibration's modes it follows that protocol,
// the hand held or turned in the world as the mode says (imu_mount_stance.hpp). A change of mode first opens the palm (0.15 s), then moves into
// the new mode (0.2 s), so that the hand has clearly moved and is settled within half a second; the hand turns
// into an orientation the new mode holds over the same time, and a timed mode's clock starts once it is settled.
//
// The wearer's pinches are solved for its own hand, so that the fingertips meet. Thread-safe: the device thread
// samples while a control command changes the mode. A change is ready (its pose solved) before its moment is read,
// and that moment is read and the change made in one step against the samples: a sample of a time at or after the
// change always has the new mode, however long the solve took or the machine held the change back.

#include <array>
#include <cstdint>
#include <functional>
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
struct WearerStance;

class Wearer {
 public:
  Wearer(const gauge::HandModel& hand, std::uint64_t seed);
  ~Wearer();

  // The mode from the start, with no change to go through.
  void start(const WearMode& mode);
  // The mode from the moment `now` gives (seconds since boot, read once the change is ready) on: the hand leaves
  // where it is then. Returns that moment.
  double change(const WearMode& mode, const std::function<double()>& now);

  // The right hand's angles (a left glove mirrors them), within the joint limits.
  WearerAngles angles(double t) const;
  // How far finger f (thumb 0) is closed, 0 open to 1 closed: what its tactile zone presses with.
  double closure(std::size_t finger, double t) const;
  // The hand's orientation in the world (right-hand form, z up), row by row.
  std::array<double, 9> hand_in_world(double t) const;
  // While the fingertips are planted: the hand's orientation when they were put down; each keeps its orientation in
  // the world of that moment.
  std::optional<std::array<double, 9>> planted_hand(double t) const;

 private:
  struct Segment;
  const Segment& segment_at(double t, std::shared_ptr<const Segment>& hold) const;
  WearerAngles angles_in(const Segment& s, double t) const;
  WearerAngles target(const Segment& s, double t) const;
  WearerAngles cycle_angles(double t) const;
  // What a mode of the IMU-mount protocol does at t; none for the other modes.
  std::optional<WearerStance> stance(const Segment& s, double t) const;
  std::array<double, 9> forearm(double t) const;
  std::array<double, 9> hand_of(const Segment& s, double t) const;
  // A segment of that mode, with a held pose's angles; poses() solves them on first need.
  std::shared_ptr<Segment> segment_of(const WearMode& mode) const;
  const std::vector<std::vector<double>>& poses() const;

  std::unique_ptr<const gauge::HandModel> hand_;  // behind a pointer: the kinematics stay in the .cpp files
  std::uint64_t seed_;
  MotionCycle cycle_;
  mutable std::mutex mu_;
  std::shared_ptr<const Segment> latest_;  // under mu_
  // Solved on first need, under their own lock: a solve takes long, and the samples never wait for it.
  mutable std::mutex poses_mu_;
  mutable std::optional<std::vector<std::vector<double>>> poses_;  // under poses_mu_
};

}  // namespace zarn::sim::live
