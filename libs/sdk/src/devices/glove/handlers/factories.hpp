#pragma once
// The glove's virtual-resource handlers, as the subscription hub starts them. Every factory reads what its task
// needs (hand side, serial number, models), makes the output channel, spawns the task detached and returns the
// output receiver.

#include <cstddef>
#include <expected>

#include "devices/glove/handlers/shared.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk::glove {

// Output channel capacities.
inline constexpr std::size_t kImuDataCapacity = 16;
inline constexpr std::size_t kTfCapacity = 16;
inline constexpr std::size_t kTfStaticCapacity = 4;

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

}  // namespace zarn::sdk::glove
