#include "commands/upgrade/identity.hpp"

#include <compare>

#include "zarn/client/manager/client_device.hpp"
#include "zarn/core/schemas/device_info.hpp"
#include "zarn/core/schemas/schema_ops.hpp"
#include "zarn/core/semver.hpp"
#include "zarn/sdk/device/schema_access.hpp"

namespace zarn::cli::upgrade {

std::expected<report::FirmwareQuery, Error> read_firmware_identity(const sdk::Device& device) {
  auto hw = device.get_typed<core::schemas::HwVersion>("hw_version");
  if (!hw) {
    return std::unexpected(Error::caused_by("failed to read device hardware version; firmware compatibility is unknown",
                                            Error(hw.error().to_string())));
  }
  report::FirmwareQuery query;
  query.sn = device.client_device()->serial_number();
  if (query.sn.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    return fail("device reported an empty serial number");
  }
  query.hw_version = std::to_string(hw->major) + "." + std::to_string(hw->minor) + "." + std::to_string(hw->patch);
  return query;
}

std::string_view firmware_status_label(const std::optional<std::string>& current,
                                       const std::optional<std::string>& latest) {
  if (!current || !latest || current->empty() || latest->empty()) return "unknown";
  const auto order = core::compare_firmware_versions(*current, *latest);
  if (!order) return "unknown";
  if (*order < 0) return "update available";
  if (*order > 0) return "ahead";
  return "up to date";
}

}  // namespace zarn::cli::upgrade
