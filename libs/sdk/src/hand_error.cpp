/*
 * Builds the hand API's error values and renders them as text. Each factory sets the kind and
 * stores its details in a few general fields, whose meaning depends on that kind. Both renderers
 * switch on the kind and must read the same fields the factory filled: to_string gives a message
 * for people, debug gives the kind's name with its fields. A new kind therefore needs a case in
 * both and in debug_name.
 */
#include "zarn/sdk/hand_error.hpp"

#include <fmt/format.h>

#include "debug_text.hpp"
#include "zarn/core/debug_text.hpp"

namespace zarn::sdk {

// Common start of the factories: sets kind and text and leaves the other fields at their defaults.
HandError HandError::of(Kind k, std::string text) {
  HandError e;
  e.kind = k;
  e.text = std::move(text);
  return e;
}

// The joint path is kept in text, and only the outcome goes into result.
HandError HandError::calibration_failed(std::string joint_path, std::string result) {
  HandError e = of(Kind::CalibrationFailed, std::move(joint_path));
  e.result = std::move(result);
  return e;
}

// For this kind count holds the rejected index, not a number of items.
HandError HandError::invalid_joint_index(std::size_t index) {
  HandError e = of(Kind::InvalidJointIndex);
  e.count = index;
  return e;
}

// Here value is what was written and actual what was read back; swapping them would reverse the
// message.
HandError HandError::device_mode_verify_failed(std::uint8_t expected, std::uint8_t actual) {
  HandError e = of(Kind::DeviceModeVerifyFailed);
  e.value = expected;
  e.actual = actual;
  return e;
}

HandError HandError::invalid_control_mode(std::uint8_t value) {
  HandError e = of(Kind::InvalidControlMode);
  e.value = value;
  return e;
}

HandError HandError::invalid_handedness(std::uint8_t value) {
  HandError e = of(Kind::InvalidHandedness);
  e.value = value;
  return e;
}

// For this kind count is the length of the response in bytes.
HandError HandError::tactile_sn_invalid(std::size_t len) {
  HandError e = of(Kind::TactileSnInvalid);
  e.count = len;
  return e;
}

// Here count is the number that failed out of total: (2, 5) reads "partial failure: 2 of 5
// operations failed".
HandError HandError::partial_failure(std::size_t failed, std::size_t total) {
  HandError e = of(Kind::PartialFailure);
  e.count = failed;
  e.total = total;
  return e;
}

std::string HandError::to_string() const {
  switch (kind) {
    case Kind::Timeout: return "joint timeout: " + text;
    case Kind::JointOffline: return "joint offline: " + text;
    case Kind::CalibrationFailed: return fmt::format("calibration failed: {} (result: {})", text, result);
    // The range is fixed text, so it has to be changed by hand if the number of joints ever does.
    case Kind::InvalidJointIndex: return fmt::format("invalid joint index: {} (valid: 0..=19)", count);
    case Kind::DeviceModeVerifyFailed:
      return fmt::format("device_mode verify failed: wrote {}, read back {}", value, actual);
    case Kind::InvalidControlMode: return fmt::format("invalid control mode: {}", value);
    case Kind::InvalidHandedness:
      // get_handedness produces this for everything but 1 and 2, so the number shown may also be
      // one the legend does not list.
      return fmt::format("device reports no left/right side (handedness={}; 0=generic, 1=left, 2=right)", value);
    case Kind::InvalidParameter: return "invalid parameter: " + text;
    // query_tactile_status returns this kind when all of its polls found the state still pending.
    case Kind::TactileStatusTimeout: return "tactile status query timed out (state stayed Pending)";
    case Kind::TactileStatusInvalid: return "tactile status returned invalid data";
    case Kind::TactileOffline:
      return fmt::format("tactile node offline: {} (node not on the bus; check that the fingertip module is connected)",
                         text);
    case Kind::TactileSnInvalid: return fmt::format("tactile serial number response was {} bytes, expected 14", count);
    case Kind::TactileSnNotAscii: return "tactile serial number contains non-printable-ASCII bytes: " + text;
    case Kind::PartialFailure: return fmt::format("partial failure: {} of {} operations failed", count, total);
    case Kind::Sdk: return "sdk error: " + sdk.to_string();
  }
  // A kind that matches no case is rendered like Sdk; debug and debug_name fall back the same way,
  // so the outputs agree.
  return "sdk error: " + sdk.to_string();
}

// Kinds with named details print as a name and braces, tactile_sn_invalid(10) giving
// "TactileSnInvalid { len: 10 }". PartialFailure and Sdk use parentheses instead, as in
// "PartialFailure(2, 5)".
std::string HandError::debug() const {
  const std::string_view name = debug_name(kind);
  // Doubled braces are how fmt writes a literal brace. Strings must be quoted by the caller before
  // they get here, while numbers are passed as they are.
  const auto one = [&](std::string_view field, const auto& v) {
    return fmt::format("{} {{ {}: {} }}", name, field, v);
  };
  switch (kind) {
    case Kind::Timeout: return one("joint", core::debug_quoted(text));
    case Kind::JointOffline: return one("joint_path", core::debug_quoted(text));
    case Kind::CalibrationFailed:
      return fmt::format("{} {{ joint_path: {}, result: {} }}", name, core::debug_quoted(text), core::debug_quoted(result));
    case Kind::InvalidJointIndex: return one("index", count);
    case Kind::DeviceModeVerifyFailed: return fmt::format("{} {{ expected: {}, actual: {} }}", name, value, actual);
    // Both kinds keep their raw byte in value, which fmt prints as a number, not as a character.
    case Kind::InvalidControlMode:
    case Kind::InvalidHandedness: return one("value", value);
    case Kind::InvalidParameter: return one("reason", core::debug_quoted(text));
    // These kinds carry no details, so the name stands alone.
    case Kind::TactileStatusTimeout:
    case Kind::TactileStatusInvalid: return std::string(name);
    case Kind::TactileOffline: return one("finger", core::debug_quoted(text));
    case Kind::TactileSnInvalid: return one("len", count);
    case Kind::TactileSnNotAscii: return one("bytes", core::debug_quoted(text));
    case Kind::PartialFailure: return fmt::format("{}({}, {})", name, count, total);
    case Kind::Sdk: return fmt::format("{}({})", name, sdk.debug());
  }
  return fmt::format("{}({})", name, sdk.debug());
}

// debug() uses these strings as its prefix, so changing one changes that output too.
std::string_view debug_name(HandErrorKind kind) {
  using K = HandErrorKind;
  switch (kind) {
    case K::Timeout: return "Timeout";
    case K::JointOffline: return "JointOffline";
    case K::CalibrationFailed: return "CalibrationFailed";
    case K::InvalidJointIndex: return "InvalidJointIndex";
    case K::DeviceModeVerifyFailed: return "DeviceModeVerifyFailed";
    case K::InvalidControlMode: return "InvalidControlMode";
    case K::InvalidHandedness: return "InvalidHandedness";
    case K::InvalidParameter: return "InvalidParameter";
    case K::TactileStatusTimeout: return "TactileStatusTimeout";
    case K::TactileStatusInvalid: return "TactileStatusInvalid";
    case K::TactileOffline: return "TactileOffline";
    case K::TactileSnInvalid: return "TactileSnInvalid";
    case K::TactileSnNotAscii: return "TactileSnNotAscii";
    case K::PartialFailure: return "PartialFailure";
    case K::Sdk: return "Sdk";
  }
  return "Sdk";
}

}  // namespace zarn::sdk
