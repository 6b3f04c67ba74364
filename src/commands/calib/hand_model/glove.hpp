#pragma once
// The glove of a pass: finding and connecting it, whose SDK user its parameters belong to, whether it can run
// the calibration, and (in the dialogue) its side and the overwrite question.

#include <cstdint>
#include <string_view>

#include "commands/calib/hand_model/steps.hpp"
#include "console/output_mode.hpp"
#include "device/manager.hpp"
#include "grammar/cli.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::cli::calib::hand_model {

// The target as given when it names a serial number, an address or a handedness; otherwise the glove the
// operator picks from a scan ("Exit" leaves).
Step<TargetArgs> scan_gloves(device::DeviceManager& manager, const TargetArgs& target);

// Connects under the client label "cli" with the dialogue's spinner.
std::expected<device::DeviceHandle, HandModelError> connect_selected_glove(device::DeviceManager& manager,
                                                                           const TargetArgs& target);

// The registry's record of the user that the glove's parameter store belongs to.
std::expected<sdk::UserInfo, HandModelError> device_bound_user(const device::ConnectedDevice& device);

// Whether the operation's registry row accepts the glove's device type.
std::expected<void, HandModelError> check_hand_model_device(const device::ConnectedDevice& device);

// The glove's "hand_side": 0 left, 1 right.
std::expected<std::uint8_t, HandModelError> read_calibration_hand_side(const device::ConnectedDevice& device);

// The "Selected Device" note.
void show_selected_device(std::string_view sn, std::uint8_t hand_side);

// Asks before a stored model of that side is replaced; true to go on. Nothing is asked when there is none.
Step<bool> confirm_recalibration(const sdk::UserInfo& user, std::uint8_t hand_side);

// "left" or "right".
std::string_view side_word(std::uint8_t hand_side);

}  // namespace zarn::cli::calib::hand_model
