#include "algorithms/hand_ik_solver.hpp"

#include <cmath>

#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::algorithms {

std::expected<core::schemas::Pose, SdkError> hand_ik_model_from_urdf(std::string_view urdf) {
  auto tree = gauge::read_urdf_lenient(urdf);
  if (!tree) return std::unexpected(SdkError::internal("Failed to parse URDF string: " + tree.error().message()));
  const gauge::UrdfJoint* j = tree->joint("emf_tx_base_fixed");
  if (j == nullptr) {
    rt::log::warn(kHandIkTarget,
                  "hand_ik: URDF missing 'emf_tx_base_fixed' joint, using identity wrist→emf_tx (downstream "
                  "tf_static / tip_poses will be wrong)");
    return core::schemas::Pose{};
  }
  const double r = j->origin_rpy.x(), p = j->origin_rpy.y(), y = j->origin_rpy.z();
  const double sr = std::sin(r / 2), cr = std::cos(r / 2), sp = std::sin(p / 2), cp = std::cos(p / 2);
  const double sy = std::sin(y / 2), cy = std::cos(y / 2);
  core::schemas::Pose pose;
  pose.position = {static_cast<float>(j->origin_xyz.x()), static_cast<float>(j->origin_xyz.y()),
                   static_cast<float>(j->origin_xyz.z())};
  pose.orientation = {static_cast<float>(sr * cp * cy - cr * sp * sy), static_cast<float>(cr * sp * cy + sr * cp * sy),
                      static_cast<float>(cr * cp * sy - sr * sp * cy), static_cast<float>(cr * cp * cy + sr * sp * sy)};
  return pose;
}

}  // namespace zarn::sdk::algorithms
