#pragma once
// The fixed transform from the wrist to the EMF transmitter, read out of a hand URDF (its joint
// "emf_tx_base_fixed").

#include <expected>
#include <string_view>

#include "zarn/core/schemas/common.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk::algorithms {

inline constexpr std::string_view kHandIkTarget = "zarn_sdk::algorithms::hand_ik_solver";

// The origin of the first joint "emf_tx_base_fixed" as a pose; identity with a WARN when the model has no
// such joint; Internal "Failed to parse URDF string: {}" when the text is no URDF.
std::expected<core::schemas::Pose, SdkError> hand_ik_model_from_urdf(std::string_view urdf);

}  // namespace zarn::sdk::algorithms
