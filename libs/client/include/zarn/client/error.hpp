#pragma once
// The failure vocabulary of the device client. Each type has a fixed display text per variant
// (`to_string`) and a debug form naming the variant and its fields (`debug`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/core/frame.hpp"
#include "zarn/core/status.hpp"

namespace zarn::client {

struct TransportError {
  enum class Kind : std::uint8_t { Io, ConnectionClosed, SendFailed, RecvFailed, InvalidAddress };
  Kind kind = Kind::Io;
  std::string text;  // Io: the operating-system error; InvalidAddress: the address given

  static TransportError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static TransportError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static TransportError send_failed() { return {Kind::SendFailed, {}}; }
  static TransportError recv_failed() { return {Kind::RecvFailed, {}}; }
  static TransportError invalid_address(std::string address) { return {Kind::InvalidAddress, std::move(address)}; }

  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

struct ProtocolError {
  enum class Kind : std::uint8_t {
    FrameDecode,
    InvalidMagic,
    InvalidMsgType,
    UnexpectedResponse,
    CrcFailed,
    SerializeError,
    DeserializeError,
    ServerError,
    IncompatibleVersion,
    // A request whose payload would exceed what a device's frame reader accepts; refused before sending.
    PayloadTooLarge,
  };
  Kind kind = Kind::DeserializeError;
  core::FrameError frame = core::FrameError::DeserializeError;  // FrameDecode
  core::StatusCode status = core::StatusCode::Success;          // ServerError
  // InvalidMsgType: a = type; UnexpectedResponse: a = expected, b = got;
  // IncompatibleVersion: a = device_version, b = sdk_version; PayloadTooLarge: a = size, b = limit.
  std::uint32_t a = 0;
  std::uint32_t b = 0;

  static ProtocolError frame_decode(core::FrameError e) { return {Kind::FrameDecode, e, {}, 0, 0}; }
  static ProtocolError invalid_magic() { return of(Kind::InvalidMagic); }
  static ProtocolError invalid_msg_type(std::uint8_t t) { return {Kind::InvalidMsgType, {}, {}, t, 0}; }
  static ProtocolError unexpected_response(std::uint8_t expected, std::uint8_t got) {
    return {Kind::UnexpectedResponse, {}, {}, expected, got};
  }
  static ProtocolError crc_failed() { return of(Kind::CrcFailed); }
  static ProtocolError serialize_error() { return of(Kind::SerializeError); }
  static ProtocolError deserialize_error() { return of(Kind::DeserializeError); }
  static ProtocolError server_error(core::StatusCode s) { return {Kind::ServerError, {}, s, 0, 0}; }
  static ProtocolError incompatible_version(std::uint8_t device, std::uint8_t sdk) {
    return {Kind::IncompatibleVersion, {}, {}, device, sdk};
  }
  static ProtocolError payload_too_large(std::size_t size, std::size_t limit) {
    return {Kind::PayloadTooLarge, {}, {}, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(limit)};
  }

  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  static ProtocolError of(Kind k) { return {k, {}, {}, 0, 0}; }
};

// A reply status as an error: 0 is success (none); 1-21 the code; 22 and above InternalError.
std::optional<ProtocolError> status_error(std::uint16_t raw_status);

struct SessionError {
  enum class Kind : std::uint8_t { NotEstablished, AlreadyExists, InvalidState, SessionIdMismatch, HeartbeatTimeout };
  Kind kind = Kind::NotEstablished;
  std::string expected_state;  // InvalidState
  std::string got_state;
  std::uint32_t expected_id = 0;  // SessionIdMismatch
  std::uint32_t got_id = 0;

  static SessionError not_established() { return {Kind::NotEstablished, {}, {}, 0, 0}; }
  static SessionError already_exists() { return {Kind::AlreadyExists, {}, {}, 0, 0}; }
  static SessionError invalid_state(std::string expected, std::string got) {
    return {Kind::InvalidState, std::move(expected), std::move(got), 0, 0};
  }
  static SessionError session_id_mismatch(std::uint32_t expected, std::uint32_t got) {
    return {Kind::SessionIdMismatch, {}, {}, expected, got};
  }
  static SessionError heartbeat_timeout() { return {Kind::HeartbeatTimeout, {}, {}, 0, 0}; }

  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

enum class DisconnectReason : std::uint8_t { UserInitiated, HeartbeatTimeout, TransportError, SessionInvalid, ChannelClosed };
std::string_view to_string(DisconnectReason r);
std::string_view debug_name(DisconnectReason r);

struct ClientError {
  enum class Kind : std::uint8_t {
    Transport,
    Protocol,
    StreamNotFound,
    Session,
    DeviceNotFound,
    MultipleDevicesFound,
    SnNotFound,
    ConnectionTimeout,
    OperationTimeout,
    Disconnected,
    SchemaMismatch,
    PathNotFound,
    InvalidPath,
    DeserializeError,
    SerializeError,
    NoData,
    CurrentThreadRuntimeNotSupported,
    ClockJump,
    InvalidConfig,
    Unsupported,
    Lagged,
  };
  Kind kind = Kind::NoData;
  TransportError transport;  // Transport
  SessionError session;      // Session
  // Protocol: the protocol error's text; MultipleDevicesFound: sns; SnNotFound: sn; SchemaMismatch: path;
  // PathNotFound, InvalidPath, InvalidConfig, Unsupported: the text.
  std::string text;
  std::uint64_t count = 0;  // MultipleDevicesFound: count; Lagged: messages lost
  std::uint16_t expected_schema = 0;
  std::uint16_t actual_schema = 0;
  std::int64_t utc_delta_us = 0;  // ClockJump
  std::int64_t mono_delta_us = 0;
  // Protocol: the status a device refused the request with (Success for every other protocol error). The SDK
  // reads a refusal by this code, never by the text.
  core::StatusCode status = core::StatusCode::Success;
  // Protocol: the device itself is at fault (it refused, it answered against the protocol, or over a session with
  // it alone it never answered), so another road to the same device gives the same; no fallback is worth waiting for.
  bool device_fault = false;

  // Out of line (error.cpp): nearly every unit of the client and above passes this error around, and each would
  // compile its copies and moves of the whole record.
  ClientError();
  ClientError(const ClientError&);
  ClientError(ClientError&&) noexcept;
  ClientError& operator=(const ClientError&);
  ClientError& operator=(ClientError&&) noexcept;
  ~ClientError();
  // The conversions the client uses throughout.
  ClientError(TransportError e);  // NOLINT: implicit on purpose
  ClientError(SessionError e);    // NOLINT
  // The protocol error's text is kept, and the device's status when it refused the request.
  ClientError(const ProtocolError& e);  // NOLINT
  ClientError(core::FrameError e);      // NOLINT

  static ClientError of(Kind k) {
    ClientError e;
    e.kind = k;
    return e;
  }
  static ClientError with_text(Kind k, std::string text) {
    ClientError e = of(k);
    e.text = std::move(text);
    return e;
  }
  static ClientError multiple_devices_found(std::uint64_t count, std::string sns) {
    ClientError e = with_text(Kind::MultipleDevicesFound, std::move(sns));
    e.count = count;
    return e;
  }
  static ClientError sn_not_found(std::string sn) { return with_text(Kind::SnNotFound, std::move(sn)); }
  static ClientError schema_mismatch(std::string path, std::uint16_t expected, std::uint16_t actual) {
    ClientError e = with_text(Kind::SchemaMismatch, std::move(path));
    e.expected_schema = expected;
    e.actual_schema = actual;
    return e;
  }
  static ClientError path_not_found(std::string path) { return with_text(Kind::PathNotFound, std::move(path)); }
  static ClientError invalid_path(std::string path) { return with_text(Kind::InvalidPath, std::move(path)); }
  static ClientError clock_jump(std::int64_t utc_delta_us, std::int64_t mono_delta_us) {
    ClientError e = of(Kind::ClockJump);
    e.utc_delta_us = utc_delta_us;
    e.mono_delta_us = mono_delta_us;
    return e;
  }
  static ClientError invalid_config(std::string text) { return with_text(Kind::InvalidConfig, std::move(text)); }
  static ClientError unsupported(std::string text) { return with_text(Kind::Unsupported, std::move(text)); }
  static ClientError lagged(std::uint64_t lost) {
    ClientError e = of(Kind::Lagged);
    e.count = lost;
    return e;
  }

  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const ClientError&, const ClientError&) = default;
};

}  // namespace zarn::client
