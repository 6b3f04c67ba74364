#pragma once
// The error value of every SDK operation. Each variant has one fixed display text (`to_string`) and a debug form
// naming the variant and its fields (`debug`). Client errors enter the SDK through the converting constructor.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/sdk/handedness.hpp"

namespace zarn::sdk {

enum class SdkErrorKind : std::uint8_t {
  DeviceNotFound,
  DeviceMismatch,
  AmbiguousPath,
  InvalidPathFormat,
  PathNotFound,
  ParamNotSet,
  SchemaMismatch,
  ProfileRequired,
  DependencyNotMet,
  AlgorithmError,
  Disconnected,
  ConnectionTimeout,
  OperationTimeout,
  SerializeError,
  DeserializeError,
  NoData,
  StreamClosed,
  UnsupportedOperation,
  InvalidDeviceName,
  AccessDenied,
  ClockJump,
  InvalidConfig,
  InvalidData,
  Internal,
  UpgradeAlreadyInProgress,
  TactileCalibrationAlreadyInProgress,
  ExecuteError,
  AmbiguousHandedness,
  SessionAlreadyExists,
  NodeOffline,
  FlashKvReplyTooShort,
  FlashKvKeyAbsent,
  FlashKvUnsupportedKind,
  DeviceBusy,
  DeviceFault,
};

struct SdkError {
  using Kind = SdkErrorKind;

  Kind kind = Kind::Internal;
  // The variant's first text: the path (AmbiguousPath, InvalidPathFormat, PathNotFound, SchemaMismatch,
  // ProfileRequired, DependencyNotMet, AccessDenied), DeviceMismatch's expected device, ParamNotSet's name,
  // InvalidDeviceName's name, ExecuteError's operation, the device name of the two "already in progress" variants,
  // SessionAlreadyExists's holder when it is known (not part of its display text), and the one text of every
  // other variant that has one.
  std::string text;
  // The variant's second text: DeviceMismatch's missing resource, the reason (InvalidPathFormat,
  // InvalidDeviceName), ProfileRequired's hint, DependencyNotMet's missing dependency, AccessDenied's operation,
  // ExecuteError's message.
  std::string detail;
  // AmbiguousPath's connected devices, AmbiguousHandedness's serial numbers.
  std::vector<std::string> names;
  std::uint16_t expected_schema = 0;  // SchemaMismatch
  std::uint16_t actual_schema = 0;
  std::uint32_t code = 0;         // ExecuteError; the reply length or the kind byte of the flash key-value errors
  std::int64_t utc_delta_us = 0;  // ClockJump
  std::int64_t mono_delta_us = 0;
  Handedness handedness = Handedness::Left;  // AmbiguousHandedness

  SdkError() = default;
  // Every client result that crosses into the SDK goes through here; the client's meaning is kept where the SDK
  // has a variant for it, otherwise its display text becomes an Internal error.
  SdkError(client::ClientError e);  // NOLINT: implicit on purpose

  static SdkError device_not_found() { return of(Kind::DeviceNotFound); }
  // Not reached, with what was seen on the way: a holder whose token is there but whose bridge does not answer.
  static SdkError device_unreached(std::string text) { return of(Kind::DeviceNotFound, std::move(text)); }
  static SdkError device_mismatch(std::string expected, std::string missing_resource) {
    return of(Kind::DeviceMismatch, std::move(expected), std::move(missing_resource));
  }
  static SdkError ambiguous_path(std::string path, std::vector<std::string> connected_devices);
  static SdkError invalid_path_format(std::string path, std::string reason) {
    return of(Kind::InvalidPathFormat, std::move(path), std::move(reason));
  }
  static SdkError path_not_found(std::string path) { return of(Kind::PathNotFound, std::move(path)); }
  static SdkError param_not_set(std::string name) { return of(Kind::ParamNotSet, std::move(name)); }
  static SdkError schema_mismatch(std::uint16_t expected, std::uint16_t actual, std::string path);
  static SdkError profile_required(std::string path, std::string hint) {
    return of(Kind::ProfileRequired, std::move(path), std::move(hint));
  }
  static SdkError dependency_not_met(std::string path, std::string missing) {
    return of(Kind::DependencyNotMet, std::move(path), std::move(missing));
  }
  static SdkError algorithm_error(std::string text) { return of(Kind::AlgorithmError, std::move(text)); }
  static SdkError disconnected() { return of(Kind::Disconnected); }
  static SdkError connection_timeout() { return of(Kind::ConnectionTimeout); }
  static SdkError operation_timeout() { return of(Kind::OperationTimeout); }
  static SdkError serialize_error() { return of(Kind::SerializeError); }
  static SdkError deserialize_error(std::string text) { return of(Kind::DeserializeError, std::move(text)); }
  static SdkError no_data() { return of(Kind::NoData); }
  static SdkError stream_closed() { return of(Kind::StreamClosed); }
  static SdkError unsupported_operation(std::string text) { return of(Kind::UnsupportedOperation, std::move(text)); }
  static SdkError invalid_device_name(std::string name, std::string reason) {
    return of(Kind::InvalidDeviceName, std::move(name), std::move(reason));
  }
  // `required` names the operation: "GET", "SET", "SUB", "ACTION", ...
  static SdkError access_denied(std::string path, std::string_view required) {
    return of(Kind::AccessDenied, std::move(path), std::string(required));
  }
  static SdkError clock_jump(std::int64_t utc_delta_us, std::int64_t mono_delta_us);
  static SdkError invalid_config(std::string text) { return of(Kind::InvalidConfig, std::move(text)); }
  static SdkError invalid_data(std::string text) { return of(Kind::InvalidData, std::move(text)); }
  static SdkError internal(std::string text) { return of(Kind::Internal, std::move(text)); }
  static SdkError upgrade_already_in_progress(std::string device_name) {
    return of(Kind::UpgradeAlreadyInProgress, std::move(device_name));
  }
  static SdkError tactile_calibration_already_in_progress(std::string device_name) {
    return of(Kind::TactileCalibrationAlreadyInProgress, std::move(device_name));
  }
  static SdkError execute_error(std::string operation, std::uint32_t code, std::string message);
  static SdkError ambiguous_handedness(Handedness handedness, std::vector<std::string> found_sns);
  static SdkError session_already_exists() { return of(Kind::SessionAlreadyExists); }
  static SdkError node_offline(std::string text) { return of(Kind::NodeOffline, std::move(text)); }
  // The device refused the request with its status DeviceBusy: "Device busy".
  static SdkError device_busy() { return of(Kind::DeviceBusy); }
  // A fault of the device itself (a refusal, a reply that breaks the protocol, silence over a session with it
  // alone), shown as it came: no other road to the device changes it, and nothing on this host is broken.
  static SdkError device_fault(std::string text) { return of(Kind::DeviceFault, std::move(text)); }
  // A flash key-value read: a reply of 4 bytes or fewer, the kind 0xFF of a key the device does not hold, any
  // other kind outside 0 to 2.
  static SdkError flash_kv_reply_too_short(std::size_t length);
  static SdkError flash_kv_key_absent() { return of(Kind::FlashKvKeyAbsent); }
  static SdkError flash_kv_unsupported_kind(std::uint8_t kind);

  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const SdkError&, const SdkError&) = default;

 private:
  static SdkError of(Kind k, std::string text = {}, std::string detail = {});
};

// The variant's name, as the debug form prints it.
std::string_view debug_name(SdkErrorKind kind);

}  // namespace zarn::sdk
