/*
 * Pins the exact wording of the client's errors, since a changed prefix, number format or quote
 * would fail a test here. Tables pair each error value with its display text and its debug form,
 * and one loop per table compares both. Transport, session and protocol errors are also turned
 * into ClientError, which puts the name of their layer in front of the text. The last tests cover
 * how device status numbers become errors and the texts for disconnect reasons.
 */
#include "zarn/client/error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zarn::client {
namespace {

// One table row. The error field is a ClientError, so a row that starts from a transport, session
// or protocol error also exercises the implicit conversion.
struct Text {
  ClientError error;
  std::string display;
  std::string debug;
};

TEST(ClientError, EveryVariantsTextAndDebugForm) {
  using K = ClientError::Kind;
  // Display and debug forms differ in more than punctuation. Schema hashes display as four hex
  // digits but debug in decimal: 0x014A is 330 and 0x0100 is 256. A wrapped protocol error debugs
  // as its quoted display text, not as its own debug form, unlike transport and session errors,
  // which nest theirs.
  const std::vector<Text> cases = {
      {TransportError::io("broken pipe"), "Transport error: IO error: broken pipe", "Transport(Io(\"broken pipe\"))"},
      {TransportError::connection_closed(), "Transport error: Connection closed", "Transport(ConnectionClosed)"},
      {TransportError::send_failed(), "Transport error: Send failed", "Transport(SendFailed)"},
      {TransportError::recv_failed(), "Transport error: Receive failed", "Transport(RecvFailed)"},
      {TransportError::invalid_address("x:y"), "Transport error: Invalid address: x:y",
       "Transport(InvalidAddress(\"x:y\"))"},
      {ProtocolError::server_error(core::StatusCode::Timeout), "Protocol error: Device returned error: Timeout (0x0005)",
       "Protocol(\"Device returned error: Timeout (0x0005)\")"},
      {ClientError::of(K::StreamNotFound), "Stream not found", "StreamNotFound"},
      {SessionError::not_established(), "Session error: Session not established", "Session(NotEstablished)"},
      {SessionError::already_exists(), "Session error: Session already exists", "Session(AlreadyExists)"},
      {SessionError::invalid_state("Connected", "Closed"),
       "Session error: Invalid session state: expected Connected, got Closed",
       "Session(InvalidState { expected: \"Connected\", got: \"Closed\" })"},
      {SessionError::session_id_mismatch(7, 8), "Session error: Session ID mismatch: expected 7, got 8",
       "Session(SessionIdMismatch { expected: 7, got: 8 })"},
      {SessionError::heartbeat_timeout(), "Session error: Heartbeat timeout", "Session(HeartbeatTimeout)"},
      {ClientError::of(K::DeviceNotFound), "No device found", "DeviceNotFound"},
      {ClientError::multiple_devices_found(2, "A1, B2"),
       "Found 2 devices, please specify SN to connect. Available: A1, B2",
       "MultipleDevicesFound { count: 2, sns: \"A1, B2\" }"},
      {ClientError::sn_not_found("X9"), "Device with SN 'X9' not found", "SnNotFound { sn: \"X9\" }"},
      {ClientError::of(K::ConnectionTimeout),
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP "
       "configuration 3) Firewall settings",
       "ConnectionTimeout"},
      {ClientError::of(K::OperationTimeout), "Operation timeout - device not responding", "OperationTimeout"},
      {ClientError::of(K::Disconnected), "Disconnected", "Disconnected"},
      {ClientError::schema_mismatch("joint_command", 0x014A, 0x0100),
       "Schema mismatch for 'joint_command': expected 0x014A, got 0x0100",
       "SchemaMismatch { path: \"joint_command\", expected: 330, actual: 256 }"},
      {ClientError::path_not_found("a/b"), "Resource path not found: a/b", "PathNotFound(\"a/b\")"},
      {ClientError::invalid_path("//"), "Invalid path format: //", "InvalidPath(\"//\")"},
      {ClientError::of(K::DeserializeError), "Deserialize error", "DeserializeError"},
      {ClientError::of(K::SerializeError), "Serialize error", "SerializeError"},
      {ClientError::of(K::NoData), "No data available", "NoData"},
      {ClientError::of(K::CurrentThreadRuntimeNotSupported),
       "Sync API not supported in current-thread runtime. Please use async API instead.",
       "CurrentThreadRuntimeNotSupported"},
      {ClientError::clock_jump(-2500, 10), "Client wall clock jumped during sync: utc_delta=-2500us, mono_delta=10us",
       "ClockJump { utc_delta_us: -2500, mono_delta_us: 10 }"},
      {ClientError::invalid_config("x"), "Invalid configuration: x", "InvalidConfig(\"x\")"},
      {ClientError::unsupported("y"), "Operation not supported by backend: y", "Unsupported(\"y\")"},
      {ClientError::lagged(12), "Subscription lagged by 12 messages", "Lagged(12)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ProtocolError, TextsAndConversion) {
  struct Case {
    ProtocolError error;
    std::string display;
    std::string debug;
  };
  // Numbers change base between the forms here as well. Message type 0x42 is shown as 66 in both,
  // while version 0x12 displays in hex and debugs as 18. In unexpected_response the expected type
  // is the first argument.
  const std::vector<Case> cases = {
      {ProtocolError::frame_decode(core::FrameError::ChecksumError), "Frame decode error: Checksum error",
       "FrameDecode(ChecksumError)"},
      {ProtocolError::invalid_magic(), "Invalid magic byte", "InvalidMagic"},
      {ProtocolError::invalid_msg_type(0x42), "Invalid message type: 66", "InvalidMsgType(66)"},
      {ProtocolError::unexpected_response(3, 5), "Unexpected response type: expected 3, got 5",
       "UnexpectedResponse { expected: 3, got: 5 }"},
      {ProtocolError::crc_failed(), "CRC check failed", "CrcFailed"},
      {ProtocolError::serialize_error(), "Payload serialize error", "SerializeError"},
      {ProtocolError::deserialize_error(), "Payload deserialize error", "DeserializeError"},
      {ProtocolError::server_error(core::StatusCode::Timeout), "Device returned error: Timeout (0x0005)",
       "ServerError { status: Timeout }"},
      {ProtocolError::incompatible_version(0x12, 0x01), "Incompatible protocol version: device=0x12, sdk=0x01",
       "IncompatibleVersion { device_version: 18, sdk_version: 1 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Copy initialisation compiles only while the conversion is implicit, so making that
    // constructor explicit would break this line.
    const ClientError converted = c.error;
    EXPECT_EQ(converted.kind, ClientError::Kind::Protocol);
    // Conversion adds the layer prefix and leaves the inner text untouched.
    EXPECT_EQ(converted.to_string(), "Protocol error: " + c.display);
  }
  // A bare frame error passes through both layers in one step, so it carries both prefixes.
  EXPECT_EQ(ClientError(core::FrameError::ChecksumError).to_string(),
            "Protocol error: Frame decode error: Checksum error");
}

TEST(ProtocolError, StatusMapping) {
  // Status 0 means success and gives no error at all.
  EXPECT_FALSE(status_error(0).has_value());
  // 21 is 0x15 and still has a code of its own, while the next value, 0x16, does not.
  EXPECT_EQ(status_error(21)->status, core::StatusCode::NodeOffline);
  // An unknown status falls back to the internal error, and the text then shows that code, 0x0001,
  // not the number received. 0xFFFF, the largest 16-bit value, takes the same path.
  EXPECT_EQ(status_error(0x16)->to_string(), "Device returned error: Internal error (0x0001)");
  EXPECT_EQ(status_error(0xFFFF)->status, core::StatusCode::InternalError);
}

// These are bare lower-case phrases without a layer prefix. The TransportError and
// HeartbeatTimeout used here are enumerators of DisconnectReason, separate from the error types
// and kinds that share their names, whose texts are worded differently.
TEST(DisconnectReason, Texts) {
  EXPECT_EQ(to_string(DisconnectReason::UserInitiated), "user initiated");
  EXPECT_EQ(to_string(DisconnectReason::HeartbeatTimeout), "heartbeat timeout");
  EXPECT_EQ(to_string(DisconnectReason::TransportError), "transport error");
  EXPECT_EQ(to_string(DisconnectReason::SessionInvalid), "session invalid");
  EXPECT_EQ(to_string(DisconnectReason::ChannelClosed), "channel closed");
}

}  // namespace
}  // namespace zarn::client
