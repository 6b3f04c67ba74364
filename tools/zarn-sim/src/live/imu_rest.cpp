#include "live/imu_mount_stance.hpp"

namespace zarn::sim::live {

WorldRotation palm_down() {
  // A quarter turn about x takes the hand model's y, the axis of its sideways joints, straight down.
  return {1, 0, 0, 0, 0, 1, 0, -1, 0};
}

WearerStance imu_rest_stance() { return {kImuRestAngles, palm_down(), false}; }

}  // namespace zarn::sim::live
