#pragma once
// The glove's virtual-resource handlers, as the subscription hub starts them. Every factory reads what its task
// needs (hand side, serial number, models), makes the output channel, spawns the task detached and returns the
// output receiver.

#include <cstddef>
#include <expected>
#include <memory>

#include "devices/zarn_glove/handlers/shared.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk::glove {

// Output channel capacities. The hub's forwarder moves a frame-rate stream's output into the hub channel, on the
// same two threads that run the solvers: about a second of frames lets a forwarder that the machine held back
// catch up instead of losing the oldest. The tactile handlers work on the newest frame only, and tf_static is one
// record. Frame-rate streams: imu_data, tf, emf_poses, hand_joint_angles, hand_skeleton, tip_poses, kf_imu.
inline constexpr std::size_t kFrameStreamCapacity = 256;
inline constexpr std::size_t kTfStaticCapacity = 4;
inline constexpr std::size_t kTactileCapacity = 16;

// The `hand_side` value among the dependency values, when there is one.
HandSideValue hand_side_input(const VirtualInputs& inputs);

// The factory of a handler key; empty for the keys without a handler yet.
VirtualHandlerFactory glove_handler_factory(VirtualHandler handler);

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> imu_data_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime);
std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> tf_factory(rt::broadcast::Receiver<HubMessage> upstream,
                                                                        SdkParamStorePtr store, VirtualInputs inputs,
                                                                        rt::RuntimeHandle runtime);
// Fails with the hand model's error when the wrist-to-transmitter transform cannot be built.
std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> tf_static_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime);

// Internal errors when `emf_calib_data` is missing or no EmfCalibrationData.
std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> emf_poses_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime);
// DependencyNotMet unless the spatial calibration is usable.
std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> emf_poses_structural_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime);

// hand_joint_angles, its solver's warnings timed by that clock (the system's when null); fails with the hand
// solver's error when the user's hand model cannot be built.
VirtualHandlerFactory make_hand_joint_angles_factory(std::shared_ptr<const rt::Clock> clock = nullptr);
std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> hand_skeleton_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime);
std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> tip_poses_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime);

// kf_imu/<finger> ("thumb" ... "pinky") and kf_imu/palm: the finger filters' steps.
VirtualHandlerFactory kf_imu_finger_factory(std::string_view finger);
std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> kf_imu_palm_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime);
// The three synthesized streams: the fusion's records, republished on each hand_joint_angles message.
VirtualHandlerFactory synthesized_hand_joint_angles_factory();
VirtualHandlerFactory synthesized_hand_skeleton_factory();
VirtualHandlerFactory synthesized_tip_poses_factory();

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> tactile_zones_cache_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime);
std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> tactile_point_cloud_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime);

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> tactile_residual_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime);
std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> tactile_binary_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime);
// `algorithms.tactile_binary.sensitivity` as the detector takes it: a number (else 1.0), finite (else 1.0),
// clamped to [0.5, 3].
float tactile_binary_sensitivity(const SdkParamStore& store);

}  // namespace zarn::sdk::glove
