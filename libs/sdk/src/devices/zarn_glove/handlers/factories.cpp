/*
 * Looks up the hand side among a handler's dependency values and maps a handler key to the factory
 * that starts it. Keys whose factory needs nothing bound return a plain function, the others call
 * a maker that builds the factory.
 */
#include "devices/zarn_glove/handlers/factories.hpp"

namespace zarn::sdk::glove {

// The span is a view, not a copy, so it must be resolved before the inputs are cleared, as the
// factories do.
HandSideValue hand_side_input(const VirtualInputs& inputs) {
  auto it = inputs.find("hand_side");
  if (it == inputs.end()) return std::nullopt;
  return std::span<const std::uint8_t>(it->second);
}

VirtualHandlerFactory glove_handler_factory(VirtualHandler handler) {
  switch (handler) {
    case VirtualHandler::ImuData: return imu_data_factory;
    case VirtualHandler::Tf: return tf_factory;
    case VirtualHandler::TfStatic: return tf_static_factory;
    case VirtualHandler::EmfPoses: return emf_poses_factory;
    case VirtualHandler::EmfPosesStructural: return emf_poses_structural_factory;
    case VirtualHandler::HandJointAngles: return make_hand_joint_angles_factory();
    case VirtualHandler::HandSkeleton: return hand_skeleton_factory;
    case VirtualHandler::TipPoses: return tip_poses_factory;
    // The maker takes a string_view; a literal lives for the whole program, so the name cannot
    // dangle.
    case VirtualHandler::KfImuThumb: return kf_imu_finger_factory("thumb");
    case VirtualHandler::KfImuIndex: return kf_imu_finger_factory("index");
    case VirtualHandler::KfImuMiddle: return kf_imu_finger_factory("middle");
    case VirtualHandler::KfImuRing: return kf_imu_finger_factory("ring");
    case VirtualHandler::KfImuPinky: return kf_imu_finger_factory("pinky");
    case VirtualHandler::KfImuPalm: return kf_imu_palm_factory;
    case VirtualHandler::SynthesizedHandJointAngles: return synthesized_hand_joint_angles_factory();
    case VirtualHandler::SynthesizedHandSkeleton: return synthesized_hand_skeleton_factory();
    case VirtualHandler::SynthesizedTipPoses: return synthesized_tip_poses_factory();
    case VirtualHandler::TactileZonesCache: return tactile_zones_cache_factory;
    case VirtualHandler::TactilePointCloud: return tactile_point_cloud_factory;
    case VirtualHandler::TactileResidual: return tactile_residual_factory;
    case VirtualHandler::TactileBinary: return tactile_binary_factory;
    // A new enumerator without a case also ends here, so the caller has to check for an empty
    // factory.
    default: return {};
  }
}

}  // namespace zarn::sdk::glove
