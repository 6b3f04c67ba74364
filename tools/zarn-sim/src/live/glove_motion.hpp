#pragma once
// The hand inside a simulated glove: the built-in hand model of the project's kinematics library, its 21
// joint angles opening and closing within the joint limits, the poses of the five EMF receiver coils that
// follow from them, and the hand's slow turning in the world that its IMUs feel.
//
// A left glove is the mirror image (y negated) of the right-hand model, as the left hand's model is.

#include <array>
#include <cstddef>
#include <cstdint>

#include "live/motion_cycle.hpp"
#include "zarn/gauge/algo/kinematics/fk.hpp"
#include "zarn/gauge/algo/geometry.hpp"
#include "zarn/gauge/algo/hand.hpp"

namespace zarn::sim::live {

// The glove's IMU positions, in the order of its imu_raw topics.
inline constexpr std::size_t kImuSensors = 6;  // palm, thumb, index, middle, ring, pinky

class GloveMotion {
 public:
  GloveMotion(bool right, std::uint64_t seed);

  bool right() const { return right_; }
  std::array<double, gauge::kHandAngles> angles(double t) const;
  double closure(std::size_t finger, double t) const { return cycle_.closure(finger, t); }
  // The receiver coils in the transmitter frame of the glove side's hand model, millimetres, thumb first.
  std::array<gauge::Pose, kFingers> coils(double t) const;
  // Orientation of an IMU in the world (z up): 0 the palm, 1 to 5 the fingertips.
  gauge::Mat3 sensor_in_world(std::size_t sensor, double t) const;

 private:
  bool right_;
  std::uint64_t seed_;
  MotionCycle cycle_;
  gauge::HandModel model_;
};

}  // namespace zarn::sim::live
