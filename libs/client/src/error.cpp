#include "zarn/client/error.hpp"

#include <fmt/format.h>

#include "zarn/core/debug_text.hpp"

namespace zarn::client {

ClientError::ClientError() = default;
ClientError::ClientError(const ClientError&) = default;
ClientError::ClientError(ClientError&&) noexcept = default;
ClientError& ClientError::operator=(const ClientError&) = default;
ClientError& ClientError::operator=(ClientError&&) noexcept = default;
ClientError::~ClientError() = default;

ClientError::ClientError(TransportError e) : kind(Kind::Transport), transport(std::move(e)) {}
ClientError::ClientError(SessionError e) : kind(Kind::Session), session(std::move(e)) {}
ClientError::ClientError(const ProtocolError& e)
    : kind(Kind::Protocol),
      text(e.to_string()),
      status(e.kind == ProtocolError::Kind::ServerError ? e.status : core::StatusCode::Success) {}
ClientError::ClientError(core::FrameError e) : ClientError(ProtocolError::frame_decode(e)) {}

std::string TransportError::to_string() const {
  switch (kind) {
    case Kind::Io: return "IO error: " + text;
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::SendFailed: return "Send failed";
    case Kind::RecvFailed: return "Receive failed";
    case Kind::InvalidAddress: return "Invalid address: " + text;
  }
  return {};
}

std::string TransportError::debug() const {
  switch (kind) {
    case Kind::Io: return "Io(" + core::debug_quoted(text) + ")";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::SendFailed: return "SendFailed";
    case Kind::RecvFailed: return "RecvFailed";
    case Kind::InvalidAddress: return "InvalidAddress(" + core::debug_quoted(text) + ")";
  }
  return {};
}

std::string ProtocolError::to_string() const {
  switch (kind) {
    case Kind::FrameDecode: return fmt::format("Frame decode error: {}", core::to_string(frame));
    case Kind::InvalidMagic: return "Invalid magic byte";
    case Kind::InvalidMsgType: return fmt::format("Invalid message type: {}", a);
    case Kind::UnexpectedResponse: return fmt::format("Unexpected response type: expected {}, got {}", a, b);
    case Kind::CrcFailed: return "CRC check failed";
    case Kind::SerializeError: return "Payload serialize error";
    case Kind::DeserializeError: return "Payload deserialize error";
    case Kind::ServerError:
      return fmt::format("Device returned error: {} (0x{:04X})", core::to_string(status),
                         static_cast<std::uint16_t>(status));
    case Kind::IncompatibleVersion:
      return fmt::format("Incompatible protocol version: device=0x{:02X}, sdk=0x{:02X}", a, b);
    case Kind::PayloadTooLarge:
      return fmt::format("Payload too large: {} bytes, the device accepts at most {}", a, b);
  }
  return {};
}

std::string ProtocolError::debug() const {
  switch (kind) {
    case Kind::FrameDecode: return fmt::format("FrameDecode({})", core::debug_name(frame));
    case Kind::InvalidMagic: return "InvalidMagic";
    case Kind::InvalidMsgType: return fmt::format("InvalidMsgType({})", a);
    case Kind::UnexpectedResponse: return fmt::format("UnexpectedResponse {{ expected: {}, got: {} }}", a, b);
    case Kind::CrcFailed: return "CrcFailed";
    case Kind::SerializeError: return "SerializeError";
    case Kind::DeserializeError: return "DeserializeError";
    case Kind::ServerError: return fmt::format("ServerError {{ status: {} }}", core::debug_name(status));
    case Kind::IncompatibleVersion:
      return fmt::format("IncompatibleVersion {{ device_version: {}, sdk_version: {} }}", a, b);
    case Kind::PayloadTooLarge: return fmt::format("PayloadTooLarge {{ size: {}, limit: {} }}", a, b);
  }
  return {};
}

std::optional<ProtocolError> status_error(std::uint16_t raw_status) {
  if (raw_status == 0) return std::nullopt;
  return ProtocolError::server_error(core::status_code_from_u16(raw_status));
}

std::string SessionError::to_string() const {
  switch (kind) {
    case Kind::NotEstablished: return "Session not established";
    case Kind::AlreadyExists: return "Session already exists";
    case Kind::InvalidState: return fmt::format("Invalid session state: expected {}, got {}", expected_state, got_state);
    case Kind::SessionIdMismatch: return fmt::format("Session ID mismatch: expected {}, got {}", expected_id, got_id);
    case Kind::HeartbeatTimeout: return "Heartbeat timeout";
  }
  return {};
}

std::string SessionError::debug() const {
  switch (kind) {
    case Kind::NotEstablished: return "NotEstablished";
    case Kind::AlreadyExists: return "AlreadyExists";
    case Kind::InvalidState:
      return fmt::format("InvalidState {{ expected: {}, got: {} }}", core::debug_quoted(expected_state), core::debug_quoted(got_state));
    case Kind::SessionIdMismatch:
      return fmt::format("SessionIdMismatch {{ expected: {}, got: {} }}", expected_id, got_id);
    case Kind::HeartbeatTimeout: return "HeartbeatTimeout";
  }
  return {};
}

std::string_view to_string(DisconnectReason r) {
  switch (r) {
    case DisconnectReason::UserInitiated: return "user initiated";
    case DisconnectReason::HeartbeatTimeout: return "heartbeat timeout";
    case DisconnectReason::TransportError: return "transport error";
    case DisconnectReason::SessionInvalid: return "session invalid";
    case DisconnectReason::ChannelClosed: return "channel closed";
  }
  return {};
}

std::string_view debug_name(DisconnectReason r) {
  switch (r) {
    case DisconnectReason::UserInitiated: return "UserInitiated";
    case DisconnectReason::HeartbeatTimeout: return "HeartbeatTimeout";
    case DisconnectReason::TransportError: return "TransportError";
    case DisconnectReason::SessionInvalid: return "SessionInvalid";
    case DisconnectReason::ChannelClosed: return "ChannelClosed";
  }
  return {};
}

std::string ClientError::to_string() const {
  switch (kind) {
    case Kind::Transport: return "Transport error: " + transport.to_string();
    case Kind::Protocol: return "Protocol error: " + text;
    case Kind::StreamNotFound: return "Stream not found";
    case Kind::Session: return "Session error: " + session.to_string();
    case Kind::DeviceNotFound: return "No device found";
    case Kind::MultipleDevicesFound:
      return fmt::format("Found {} devices, please specify SN to connect. Available: {}", count, text);
    case Kind::SnNotFound: return fmt::format("Device with SN '{}' not found", text);
    case Kind::ConnectionTimeout:
      return "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP "
             "configuration 3) Firewall settings";
    case Kind::OperationTimeout: return "Operation timeout - device not responding";
    case Kind::Disconnected: return "Disconnected";
    case Kind::SchemaMismatch:
      return fmt::format("Schema mismatch for '{}': expected 0x{:04X}, got 0x{:04X}", text, expected_schema,
                         actual_schema);
    case Kind::PathNotFound: return "Resource path not found: " + text;
    case Kind::InvalidPath: return "Invalid path format: " + text;
    case Kind::DeserializeError: return "Deserialize error";
    case Kind::SerializeError: return "Serialize error";
    case Kind::NoData: return "No data available";
    case Kind::CurrentThreadRuntimeNotSupported:
      return "Sync API not supported in current-thread runtime. Please use async API instead.";
    case Kind::ClockJump:
      return fmt::format("Client wall clock jumped during sync: utc_delta={}us, mono_delta={}us", utc_delta_us,
                         mono_delta_us);
    case Kind::InvalidConfig: return "Invalid configuration: " + text;
    case Kind::Unsupported: return "Operation not supported by backend: " + text;
    case Kind::Lagged: return fmt::format("Subscription lagged by {} messages", count);
  }
  return {};
}

std::string ClientError::debug() const {
  switch (kind) {
    case Kind::Transport: return "Transport(" + transport.debug() + ")";
    case Kind::Protocol: return "Protocol(" + core::debug_quoted(text) + ")";
    case Kind::StreamNotFound: return "StreamNotFound";
    case Kind::Session: return "Session(" + session.debug() + ")";
    case Kind::DeviceNotFound: return "DeviceNotFound";
    case Kind::MultipleDevicesFound:
      return fmt::format("MultipleDevicesFound {{ count: {}, sns: {} }}", count, core::debug_quoted(text));
    case Kind::SnNotFound: return fmt::format("SnNotFound {{ sn: {} }}", core::debug_quoted(text));
    case Kind::ConnectionTimeout: return "ConnectionTimeout";
    case Kind::OperationTimeout: return "OperationTimeout";
    case Kind::Disconnected: return "Disconnected";
    case Kind::SchemaMismatch:
      return fmt::format("SchemaMismatch {{ path: {}, expected: {}, actual: {} }}", core::debug_quoted(text), expected_schema,
                         actual_schema);
    case Kind::PathNotFound: return "PathNotFound(" + core::debug_quoted(text) + ")";
    case Kind::InvalidPath: return "InvalidPath(" + core::debug_quoted(text) + ")";
    case Kind::DeserializeError: return "DeserializeError";
    case Kind::SerializeError: return "SerializeError";
    case Kind::NoData: return "NoData";
    case Kind::CurrentThreadRuntimeNotSupported: return "CurrentThreadRuntimeNotSupported";
    case Kind::ClockJump:
      return fmt::format("ClockJump {{ utc_delta_us: {}, mono_delta_us: {} }}", utc_delta_us, mono_delta_us);
    case Kind::InvalidConfig: return "InvalidConfig(" + core::debug_quoted(text) + ")";
    case Kind::Unsupported: return "Unsupported(" + core::debug_quoted(text) + ")";
    case Kind::Lagged: return fmt::format("Lagged({})", count);
  }
  return {};
}

}  // namespace zarn::client
