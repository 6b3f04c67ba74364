#pragma once
// The ZH2 hand's per-joint handles, the check every writer of its MIT gains runs, and the read-back of those
// gains that each attach of a ZH2 logs.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/hand/zh2_joints.hpp"
#include "zarn/sdk/hand_error.hpp"

namespace zarn::sdk::zh2 {

inline constexpr std::string_view kHandResourcesTarget = "zarn_sdk::devices::zarn_hand_2::hand_resources";
inline constexpr std::string_view kMitParamsPath = "mit_params";

// The check a write of `resource` must pass before it is sent: gains of "mit_params" are validated, every other
// resource passes. `payload` is the postcard value as it would go out; one that does not decode is left to the
// device to refuse.
std::expected<void, SdkError> check_hand_write(std::string_view resource, std::span<const std::uint8_t> payload);
std::expected<void, SdkError> check_hand_write(std::string_view resource, const core::schemas::MitParams& gains);

// A gain as the read-back prints it: the shortest decimal that reads back as the same float, never in exponent
// form ("1", "0.05", "0.0001").
std::string format_gain(float v);

// For a ZH2 only: reads the 20 gains and logs them on one INFO line, or a WARN that says the connection is not
// affected; a DEBUG when the hand has no "mit_params". Never fails.
void log_mit_params_readback(std::string_view name, const client::ClientDevice& record, const Device& device);

}  // namespace zarn::sdk::zh2
