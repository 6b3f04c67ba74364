#pragma once
// Entry of the ZH1 hand's direct USB connection. This build does not include the driver: opening
// always fails, without touching any USB device.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/hand/driver_error.hpp"

namespace zarn::hand {

inline constexpr std::string_view kDriverNotIncluded = "ZarnHand USB driver is not included in this build";

class UsbHand {
 public:
  // Always HandDriverError::Unsupported holding kDriverNotIncluded; the serial number has no influence.
  static std::expected<UsbHand, HandDriverError> open(std::optional<std::string_view> sn);

 private:
  UsbHand() = default;
};

}  // namespace zarn::hand
