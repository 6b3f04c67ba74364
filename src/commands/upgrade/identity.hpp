#pragma once
// What the firmware catalog needs to know of a connected device, and how its firmware stands against the
// newest compatible release.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "report/upgrade.hpp"

namespace zarn::sdk {
class Device;
}

namespace zarn::cli::upgrade {

// The serial number as the device reports it (blanks kept) and the hardware version as "M.m.p". Fails when the
// hardware version cannot be read, or when the serial number is blank.
std::expected<report::FirmwareQuery, Error> read_firmware_identity(const sdk::Device& device);

// "update available", "up to date", "ahead", or "unknown" when either side is missing, empty or no version.
std::string_view firmware_status_label(const std::optional<std::string>& current,
                                       const std::optional<std::string>& latest);

}  // namespace zarn::cli::upgrade
