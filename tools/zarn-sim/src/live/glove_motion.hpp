#pragma once
// The hand inside a simulated glove: the wearer's hand model (the built-in one of the project's kinematics
// library, or a seeded variation of it), its 21 joint angles as the wearer moves them (wearer.hpp), the poses of
// the five EMF receiver coils that follow from them, and the hand's slow turning in the world that its IMUs feel.
//
// A left glove is the mirror image (y negated) of the right-hand model, as the left hand's model is. The
// kinematics stay behind this interface, so that only glove_motion.cpp compiles them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zarn/sim/glove_truth.hpp"

#include "live/emf_synth.hpp"
#include "live/motion_cycle.hpp"
#include "live/wearer.hpp"

namespace zarn::sim::live {

inline constexpr std::size_t kGloveAngles = 21;
// The glove's IMU positions, in the order of its imu_raw topics.
inline constexpr std::size_t kImuSensors = 6;  // palm, thumb, index, middle, ring, pinky

// What a raw IMU sample measures, in the sensor's frame: angular velocity (rad/s) and specific force (m/s²).
struct ImuReading {
  std::array<double, 3> gyro{};
  std::array<double, 3> accel{};
};

class GloveMotion {
 public:
  // mount_seed 0 leaves each IMU in the frame of its segment (the palm's: the hand's); another seed turns each by
  // its own 10° to 40° rotation. hand_seed 0 is the built-in hand; another moves it (wearer_hand.hpp).
  GloveMotion(bool right, std::uint64_t seed, std::uint64_t mount_seed = 0, std::uint64_t hand_seed = 0);
  ~GloveMotion();

  bool right() const { return right_; }
  // Thumb cmc_rot, cmc_flex, cmc_abd, mcp, ip; then mcp_flex, mcp_abd, pip, dip of each long finger.
  std::array<double, kGloveAngles> angles(double t) const;
  double closure(std::size_t finger, double t) const { return wearer_.closure(finger, t); }
  // What the wearer does from the start, or from the moment `now` gives on (Wearer::change).
  void start_wearing(const WearMode& mode) { wearer_.start(mode); }
  double change_wearing(const WearMode& mode, const std::function<double()>& now) { return wearer_.change(mode, now); }
  // The receiver coils in the transmitter frame of the glove side's hand model, thumb first.
  std::array<CoilPose, kFingers> coils(double t) const;
  // An IMU's reading: 0 the palm, 1 to 5 the fingertips. A fingertip's accelerometer also feels the
  // fingertip's own acceleration.
  ImuReading imu(std::size_t sensor, double t) const;
  // The angles of the side's own model (a left hand's flexion and rotation angles are the right's negated), the
  // coils and the IMU orientations at time t.
  GloveTruth truth(double t) const;
  ImuMountTruth imu_mount_truth() const;

 private:
  struct Model;
  bool right_;
  std::unique_ptr<const Model> model_;
  Wearer wearer_;
};

}  // namespace zarn::sim::live
