#pragma once
// The error of the ZH1 hand's driver, with the display text of each kind.

#include <string>

namespace zarn::hand {

struct HandDriverError {
  enum class Kind {
    Unsupported,      // "feature unsupported by current firmware or platform: <text>"
    Closed,           // the hand session was closed (after a disconnect)
    InvalidArgument,  // "invalid argument: <text>"
    Busy,
    Disconnected,     // the device went away
    Timeout,
    NoTactile,        // no tactile glove on the bus
    Other,            // the text as it is
  };
  Kind kind = Kind::Unsupported;
  std::string text;  // Unsupported, InvalidArgument, Other

  static HandDriverError closed() { return {Kind::Closed, {}}; }
  static HandDriverError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }

  std::string to_string() const;
};

}  // namespace zarn::hand
