/*
 * Turns driver errors into display text and gives opening a hand its single outcome, an
 * Unsupported error whose text to_string() puts after a fixed prefix.
 */
#include "zarn/hand/usb_hand.hpp"

namespace zarn::hand {

std::string HandDriverError::to_string() const {
  switch (kind) {
    case Kind::Unsupported: return "feature unsupported by current firmware or platform: " + text;
    case Kind::Closed: return "hand session is closed (device was disconnected)";
    case Kind::InvalidArgument: return "invalid argument: " + text;
    case Kind::Busy: return "device busy";
    case Kind::Disconnected: return "device disconnected";
    case Kind::Timeout: return "timeout";
    case Kind::NoTactile: return "tactile glove not present";
    case Kind::Other: return text;
  }
  // Reached only for a kind outside the enumerators, as each case returns.
  return text;
}

std::expected<UsbHand, HandDriverError> UsbHand::open(std::optional<std::string_view>) {
  return std::unexpected(HandDriverError{HandDriverError::Kind::Unsupported, std::string(kDriverNotIncluded)});
}

}  // namespace zarn::hand
