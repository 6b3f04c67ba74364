/*
 * Reads the wrist-to-transmitter transform from a hand URDF by parsing the text, looking up one
 * fixed joint by name and converting its origin to a single-precision pose. Unparsable text is an
 * error, whereas a missing joint only falls back to identity.
 */
#include "algorithms/hand_ik_solver.hpp"

#include "algorithms/rotation.hpp"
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
  // quat_from_rpy returns w first while the pose stores x, y, z, w, hence the reordering below.
  const auto [w, x, y, z] = quat_from_rpy(j->origin_rpy.x(), j->origin_rpy.y(), j->origin_rpy.z());
  core::schemas::Pose pose;
  pose.position = {static_cast<float>(j->origin_xyz.x()), static_cast<float>(j->origin_xyz.y()),
                   static_cast<float>(j->origin_xyz.z())};
  pose.orientation = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), static_cast<float>(w)};
  return pose;
}

}  // namespace zarn::sdk::algorithms
