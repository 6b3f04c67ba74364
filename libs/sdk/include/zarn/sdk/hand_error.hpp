#pragma once
// The error of the typed hand operations (ZH1, ZH2): hand-specific failures, or an SDK error passed through.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

enum class HandErrorKind : std::uint8_t {
  Timeout,
  JointOffline,
  CalibrationFailed,
  InvalidJointIndex,
  DeviceModeVerifyFailed,
  InvalidControlMode,
  InvalidHandedness,
  InvalidParameter,
  TactileStatusTimeout,
  TactileStatusInvalid,
  TactileOffline,
  TactileSnInvalid,
  TactileSnNotAscii,
  PartialFailure,
  Sdk,
};

struct HandError {
  using Kind = HandErrorKind;

  Kind kind = Kind::Sdk;
  // Timeout's joint, the joint path (JointOffline, CalibrationFailed), InvalidParameter's reason,
  // TactileOffline's finger, TactileSnNotAscii's bytes.
  std::string text;
  std::string result;  // CalibrationFailed
  // InvalidJointIndex's index, TactileSnInvalid's length, PartialFailure's failed count.
  std::size_t count = 0;
  std::size_t total = 0;  // PartialFailure
  // DeviceModeVerifyFailed's written value; the value of InvalidControlMode and InvalidHandedness.
  std::uint8_t value = 0;
  std::uint8_t actual = 0;  // DeviceModeVerifyFailed: the value read back
  SdkError sdk;             // Sdk

  HandError() = default;
  HandError(SdkError e) : kind(Kind::Sdk), sdk(std::move(e)) {}  // NOLINT: every SDK error converts

  static HandError timeout(std::string joint) { return of(Kind::Timeout, std::move(joint)); }
  static HandError joint_offline(std::string joint_path) { return of(Kind::JointOffline, std::move(joint_path)); }
  static HandError calibration_failed(std::string joint_path, std::string result);
  static HandError invalid_joint_index(std::size_t index);
  static HandError device_mode_verify_failed(std::uint8_t expected, std::uint8_t actual);
  static HandError invalid_control_mode(std::uint8_t value);
  static HandError invalid_handedness(std::uint8_t value);
  static HandError invalid_parameter(std::string reason) { return of(Kind::InvalidParameter, std::move(reason)); }
  static HandError tactile_status_timeout() { return of(Kind::TactileStatusTimeout); }
  static HandError tactile_status_invalid() { return of(Kind::TactileStatusInvalid); }
  static HandError tactile_offline(std::string finger) { return of(Kind::TactileOffline, std::move(finger)); }
  static HandError tactile_sn_invalid(std::size_t len);
  static HandError tactile_sn_not_ascii(std::string bytes) { return of(Kind::TactileSnNotAscii, std::move(bytes)); }
  static HandError partial_failure(std::size_t failed, std::size_t total);

  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const HandError&, const HandError&) = default;

 private:
  static HandError of(Kind k, std::string text = {});
};

// The variant's name, as the debug form prints it.
std::string_view debug_name(HandErrorKind kind);

}  // namespace zarn::sdk
