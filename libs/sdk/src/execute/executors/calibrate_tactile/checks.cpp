/*
 * Takes the lock that keeps two calibrations of one glove apart, and compares the run's user with
 * the SDK's current user and with the store's own.
 */
#include "execute/executors/calibrate_tactile/checks.hpp"

#include "execute/executors/calibrate_tactile/names.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::sdk::calibrate_tactile {

namespace log = rt::log;

std::expected<client::OperationLock::Guard, SdkError> acquire_tactile_calibration_lock(const Device& device) {
  const std::string& serial = device.client_device()->serial_number();
  auto guard = device.client_device()->tactile_calibration_guard().try_acquire();
  if (!guard) {
    log::warn(kCalibrateTactileTarget,
              "Tactile calibration lock denied for device '{}': calibration already in progress", serial);
    return std::unexpected(SdkError::tactile_calibration_already_in_progress(serial));
  }
  log::info(kCalibrateTactileTarget, "Tactile calibration lock acquired for device '{}'", serial);
  // The lock is held through this guard, so the caller keeps it until the run ends.
  return std::move(*guard);
}

std::expected<void, SdkError> ensure_same_sdk_user(std::string_view user_id, const SdkParamStore& store) {
  auto current = current_user_id();
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current != user_id)
    return std::unexpected(SdkError::internal("calibrate_tactile: SDK user changed during calibration"));
  // The store is asked as well because it can be bound to another user even while the current user
  // still matches.
  return store.check_user(user_id);
}

}  // namespace zarn::sdk::calibrate_tactile
