#pragma once
// The device's reply status codes.

#include <cstdint>
#include <string_view>

namespace zarn::core {

enum class StatusCode : std::uint16_t {
  Success = 0,
  InternalError = 1,
  InvalidArgument = 2,
  ResourceNotFound = 3,
  AccessDenied = 4,
  Timeout = 5,
  UnsupportedVersion = 6,
  SessionExpired = 7,
  BufferOverflow = 8,
  StreamNotFound = 9,
  RateLimitExceeded = 10,
  SessionLimitExceeded = 11,
  DeviceBusy = 12,
  SerializeFailed = 13,
  DeserializeFailed = 14,
  ChecksumError = 15,
  InvalidMagic = 16,
  SessionNotFound = 17,
  InvalidSession = 18,
  SessionAlreadyExists = 19,
  TooManyStreams = 20,
  NodeOffline = 21,
};

// The status of a reply as every caller reads it: 0 to 21 as they are, anything above as InternalError.
StatusCode status_code_from_u16(std::uint16_t raw);

// Fixed display text ("Success", "Internal error", ...).
std::string_view to_string(StatusCode code);
// Debug form: the variant name ("Success", "InternalError", ...).
std::string_view debug_name(StatusCode code);

}  // namespace zarn::core
