#include "zarn/hand/usb_hand.hpp"

namespace zarn::hand {

std::string HandDriverError::to_string() const {
  return "feature unsupported by current firmware or platform: " + text;
}

std::expected<UsbHand, HandDriverError> UsbHand::open(std::optional<std::string_view>) {
  return std::unexpected(HandDriverError{HandDriverError::Kind::Unsupported, std::string(kDriverNotIncluded)});
}

}  // namespace zarn::hand
