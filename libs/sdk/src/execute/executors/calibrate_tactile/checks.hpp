#pragma once
// What the tactile calibration holds or re-checks for its whole run: the glove's calibration lock, shared by every
// handle of the glove in this process, and the SDK user its data goes to.
//
//   auto guard = acquire_tactile_calibration_lock(device);   // fails at once while another run holds it
//   if (auto same = ensure_same_sdk_user(user_id, *device.param_store()); !same) return same.error();

#include <expected>
#include <string_view>

#include "zarn/client/manager/operation_lock.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk::calibrate_tactile {

// The guard, or TactileCalibrationAlreadyInProgress with the glove's serial number; logged either way.
std::expected<client::OperationLock::Guard, SdkError> acquire_tactile_calibration_lock(const Device& device);

// Fails with "calibrate_tactile: SDK user changed during calibration" when the SDK's current user is another one,
// and with the store's own error when the store was bound to another user.
std::expected<void, SdkError> ensure_same_sdk_user(std::string_view user_id, const SdkParamStore& store);

}  // namespace zarn::sdk::calibrate_tactile
