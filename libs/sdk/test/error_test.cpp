/*
 * Pins the wording of SDK and hand errors and the mapping of client errors onto SDK errors, using
 * tables of literal expectations. A row builds an error through its factory function, and a loop
 * compares its to_string() and debug() results, or the result of converting it, with the expected
 * value. The conversion test relies on SdkError equality, so payloads count as well as kinds. The
 * tables are local to their tests, so the tests share no state and can run in any order.
 */
#include "zarn/sdk/error.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zarn/sdk/hand_error.hpp"

namespace zarn::sdk {
namespace error_test {  // its own names in the unity unit it shares
namespace {

// Rows are brace-initialised by position. The two texts have the same type, so swapping them still
// compiles and shows up as a failing comparison.
struct Text {
  SdkError error;
  // The exact user-facing text. A prefix belongs to the variant: internal puts "Internal error: "
  // before its message, while device_fault shows its message bare.
  std::string display;
  // The structured form: a bare name without a payload, Name("text") for a single unnamed string,
  // and Name { field: value } for named fields. Strings are quoted and escaped here but not in the
  // display text, so the newline in the internal row is a real line break in one and a backslash
  // followed by n in the other. Raw literals keep those backslashes as they are.
  std::string debug;
};

TEST(SdkError, EveryVariantsTextAndDebugForm) {
  // Numbers differ between the two texts. Schema 257 displays as 0x0101 but debugs as decimal 257,
  // and 0xABCD displays in lower case as 0xabcd with debug 43981. Execute codes use upper case, so
  // 10 gives 0x000A. Four digits is a minimum width: 0 is padded to 0x0000, while 0x12345 keeps
  // its five digits. An empty list still prints its brackets, as in the second ambiguous_path row
  // and the Right handedness row.
  const std::vector<Text> cases = {
      {SdkError::device_not_found(), "Device not found", "DeviceNotFound"},
      {SdkError::device_fault("not_found: x"), "not_found: x", R"(DeviceFault("not_found: x"))"},
      {SdkError::device_mismatch("glove", "emf_poses"),
       "Device mismatch: expected glove device, missing resource 'emf_poses'",
       R"(DeviceMismatch { expected: "glove", missing_resource: "emf_poses" })"},
      {SdkError::ambiguous_path("imu", {"left", "right"}),
       "Ambiguous path 'imu': multiple devices connected [left, right]. Use '/device_name/...' format or operate via "
       "ZarnDevice handle.",
       R"(AmbiguousPath { path: "imu", connected_devices: ["left", "right"] })"},
      {SdkError::ambiguous_path("imu", {}),
       "Ambiguous path 'imu': multiple devices connected []. Use '/device_name/...' format or operate via ZarnDevice "
       "handle.",
       R"(AmbiguousPath { path: "imu", connected_devices: [] })"},
      {SdkError::invalid_path_format("/x", "leading '/'"), "Invalid path format '/x': leading '/'",
       R"(InvalidPathFormat { path: "/x", reason: "leading '/'" })"},
      {SdkError::path_not_found("a.b"), "Path not found: a.b", R"(PathNotFound("a.b"))"},
      {SdkError::param_not_set("imu_mount.meta"), "Parameter not set: imu_mount.meta",
       R"(ParamNotSet("imu_mount.meta"))"},
      {SdkError::schema_mismatch(257, 258, "joint/state"),
       "Schema mismatch at 'joint/state': expected 0x0101, got 0x0102",
       R"(SchemaMismatch { expected: 257, actual: 258, path: "joint/state" })"},
      {SdkError::schema_mismatch(0xABCD, 0, "x"), "Schema mismatch at 'x': expected 0xabcd, got 0x0000",
       R"(SchemaMismatch { expected: 43981, actual: 0, path: "x" })"},
      {SdkError::profile_required("tf", "set a profile"), "Profile required for 'tf': set a profile",
       R"(ProfileRequired { path: "tf", hint: "set a profile" })"},
      {SdkError::dependency_not_met("tf", "emf_poses"),
       "Dependency not met for virtual resource 'tf': missing 'emf_poses'",
       R"(DependencyNotMet { path: "tf", missing: "emf_poses" })"},
      {SdkError::algorithm_error("diverged"), "Algorithm error: diverged", R"(AlgorithmError("diverged"))"},
      {SdkError::disconnected(), "Device disconnected", "Disconnected"},
      {SdkError::connection_timeout(),
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP configuration "
       "3) Firewall settings",
       "ConnectionTimeout"},
      {SdkError::operation_timeout(), "Operation timeout - device not responding", "OperationTimeout"},
      {SdkError::serialize_error(), "Serialization error", "SerializeError"},
      {SdkError::deserialize_error("GET mit_params: expected 20 entries, got 19"),
       "Deserialization error: GET mit_params: expected 20 entries, got 19",
       R"(DeserializeError("GET mit_params: expected 20 entries, got 19"))"},
      {SdkError::no_data(), "No data available", "NoData"},
      {SdkError::stream_closed(), "Stream closed", "StreamClosed"},
      {SdkError::unsupported_operation("no"), "Unsupported operation: no", R"(UnsupportedOperation("no"))"},
      {SdkError::invalid_device_name("a/b", "must not contain '/'"), "Invalid device name 'a/b': must not contain '/'",
       R"(InvalidDeviceName { name: "a/b", reason: "must not contain '/'" })"},
      {SdkError::access_denied("x/y", "GET"), "Access denied for 'x/y': resource does not support GET operation",
       R"(AccessDenied { path: "x/y", required: "GET" })"},
      {SdkError::clock_jump(-1500, 20), "Client wall clock jumped during sync: utc_delta=-1500us, mono_delta=20us",
       "ClockJump { utc_delta_us: -1500, mono_delta_us: 20 }"},
      {SdkError::invalid_config("rate"), "Invalid configuration: rate", R"(InvalidConfig("rate"))"},
      {SdkError::invalid_data("Invalid argument"), "Invalid data: Invalid argument",
       R"(InvalidData("Invalid argument"))"},
      {SdkError::internal("say \"hi\"\n"), "Internal error: say \"hi\"\n", R"(Internal("say \"hi\"\n"))"},
      {SdkError::upgrade_already_in_progress("left"),
       "Upgrade already in progress for device 'left'. Please wait for the current upgrade to complete.",
       R"(UpgradeAlreadyInProgress { device_name: "left" })"},
      {SdkError::tactile_calibration_already_in_progress("left"),
       "Tactile calibration already in progress for device 'left'. Please wait for the current calibration to "
       "complete.",
       R"(TactileCalibrationAlreadyInProgress { device_name: "left" })"},
      {SdkError::execute_error("calibrate", 10, "busy"), "Execute error [calibrate] (0x000A): busy",
       R"(ExecuteError { operation: "calibrate", code: 10, message: "busy" })"},
      {SdkError::execute_error("calibrate", 0x12345, "x"), "Execute error [calibrate] (0x12345): x",
       R"(ExecuteError { operation: "calibrate", code: 74565, message: "x" })"},
      {SdkError::ambiguous_handedness(Handedness::Left, {"A", "B"}),
       "Multiple left devices found via scan: [A, B]. Connect by SN explicitly to disambiguate.",
       R"(AmbiguousHandedness { handedness: Left, found_sns: ["A", "B"] })"},
      {SdkError::ambiguous_handedness(Handedness::Right, {}),
       "Multiple right devices found via scan: []. Connect by SN explicitly to disambiguate.",
       "AmbiguousHandedness { handedness: Right, found_sns: [] }"},
      {SdkError::session_already_exists(),
       "Session already exists on device (another session is active; disconnect and retry after the heartbeat "
       "timeout)",
       "SessionAlreadyExists"},
      {SdkError::node_offline("Node offline"),
       "Node offline: the target node is not on the bus, so the request was never sent (check that the node is "
       "connected and powered; retrying will not help): Node offline",
       R"(NodeOffline("Node offline"))"},
  };
  // EXPECT rather than ASSERT lets the later rows run after a mismatch. The rows need no label,
  // because a failure prints both strings and the text identifies the variant.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Holds a client error and the complete SDK error it must become. The `from` member is
// copy-initialised, so what the TransportError, ProtocolError and SessionError factories return
// must convert to ClientError implicitly.
struct Conversion {
  client::ClientError from;
  SdkError to;
};

TEST(SdkError, ConversionFromEveryClientVariant) {
  using CK = client::ClientError::Kind;
  using client::ClientError;
  using client::ProtocolError;
  using client::SessionError;
  using client::TransportError;
  // Protocol errors carry free text, and that text decides the mapping, so the rows below vary
  // nothing but the message.
  const auto protocol = [](std::string message) { return ClientError::with_text(CK::Protocol, std::move(message)); };
  // Some variants have a direct counterpart; others fall back to internal with the client's own
  // display text as the message, so a failed CRC becomes "Protocol error: CRC check failed".
  // Detail can be lost: sn_not_found("ZG1X") ends as a plain device_not_found without the serial
  // number. It can also be added: the client's DeserializeError has no text here and receives
  // "from client". The argument order differs for schema_mismatch, where the client takes the path
  // first and the SDK takes it last.
  const std::vector<Conversion> cases = {
      {TransportError::io("broken pipe"), SdkError::internal("Transport error: IO error: broken pipe")},
      // Protocol messages, compared exactly and case-sensitively.
      {protocol("Session already exists"), SdkError::session_already_exists()},
      {protocol("InvalidData"), SdkError::invalid_data("InvalidData")},
      {protocol("Invalid argument"), SdkError::invalid_data("Invalid argument")},
      {protocol("NodeOffline"), SdkError::node_offline("NodeOffline")},
      {protocol("Node offline"), SdkError::node_offline("Node offline")},
      {protocol("node offline"), SdkError::internal("Protocol error: node offline")},
      // A fault of the device itself keeps its text, without the internal wording.
      {[&] {
         ClientError e = protocol("Unsupported Zenoh capability node_types page encoding 3");
         // This flag must win over the text rules. The message matches none of the special
         // protocol texts, so like "node offline" above it would otherwise become an internal
         // error prefixed with "Protocol error: ".
         e.device_fault = true;
         return e;
       }(),
       SdkError::device_fault("Unsupported Zenoh capability node_types page encoding 3")},
      {ProtocolError::crc_failed(), SdkError::internal("Protocol error: CRC check failed")},
      {ClientError::of(CK::StreamNotFound), SdkError::internal("Stream not found")},
      {SessionError::not_established(), SdkError::disconnected()},
      {SessionError::already_exists(), SdkError::session_already_exists()},
      {SessionError::heartbeat_timeout(), SdkError::internal("Session error: Heartbeat timeout")},
      {SessionError::session_id_mismatch(1, 2),
       SdkError::internal("Session error: Session ID mismatch: expected 1, got 2")},
      {ClientError::of(CK::DeviceNotFound), SdkError::device_not_found()},
      {ClientError::multiple_devices_found(2, "A, B"),
       SdkError::internal("Found 2 devices, please specify SN to connect. Available: A, B")},
      {ClientError::sn_not_found("ZG1X"), SdkError::device_not_found()},
      {ClientError::of(CK::ConnectionTimeout), SdkError::connection_timeout()},
      {ClientError::of(CK::OperationTimeout), SdkError::operation_timeout()},
      {ClientError::of(CK::Disconnected), SdkError::disconnected()},
      {ClientError::schema_mismatch("joint/state", 257, 258), SdkError::schema_mismatch(257, 258, "joint/state")},
      {ClientError::path_not_found("a/b"), SdkError::path_not_found("a/b")},
      {ClientError::invalid_path("//"), SdkError::internal("Invalid path format: //")},
      {ClientError::of(CK::DeserializeError), SdkError::deserialize_error("from client")},
      {ClientError::of(CK::SerializeError), SdkError::serialize_error()},
      {ClientError::of(CK::NoData), SdkError::no_data()},
      {ClientError::of(CK::CurrentThreadRuntimeNotSupported),
       SdkError::internal("Sync API not supported in current-thread runtime. Please use async API instead.")},
      {ClientError::clock_jump(-1500, 20), SdkError::clock_jump(-1500, 20)},
      {ClientError::invalid_config("rate"), SdkError::invalid_config("rate")},
      {ClientError::unsupported("zenoh"), SdkError::unsupported_operation("zenoh")},
      {ClientError::lagged(3), SdkError::internal("Subscription lagged by 3 messages")},
  };
  for (const auto& c : cases) {
    // Copy-initialisation is deliberate: it compiles only while the conversion is implicit, which
    // direct initialisation would not check.
    const SdkError converted = c.from;
    // The rows carry no label, so the message gives the source and the result in debug form to
    // identify the failing one.
    EXPECT_EQ(converted, c.to) << c.from.debug() << " became " << converted.debug();
  }
}

TEST(SdkError, ConvertsInsideExpected) {
  // The return statement turns an unexpected holding a ClientError into an expected whose error is
  // an SdkError. The standard library permits that without a cast only if the error types convert
  // implicitly, so callers can pass client failures straight up.
  const auto failing = []() -> std::expected<int, SdkError> {
    return std::unexpected(client::ClientError::sn_not_found("X"));
  };
  // Reading error() without a check is valid because the lambda has no success path. The serial
  // number X is absent from the text, as the conversion drops it.
  EXPECT_EQ(failing().error().to_string(), "Device not found");
}

// The same row layout for HandError. An SdkError can stand in the first position too, which the
// last row of the table uses to exercise the implicit wrapping.
struct HandText {
  HandError error;
  std::string display;
  std::string debug;
};

TEST(HandError, EveryVariantsTextAndDebugForm) {
  // Joint index 20 is the first value past the inclusive range 0..=19 named in the text. The
  // calibration result is a string, so it is bare in the display text and quoted in the debug
  // form. Field names are part of the debug form and are not uniform: timeout uses `joint`,
  // joint_offline uses `joint_path`. A wrapped SdkError nests its own output, giving "sdk error:
  // Path not found: handedness" and Sdk(PathNotFound("handedness")).
  const std::vector<HandText> cases = {
      {HandError::timeout("thumb/S1"), "joint timeout: thumb/S1", R"(Timeout { joint: "thumb/S1" })"},
      {HandError::joint_offline("index/S2"), "joint offline: index/S2", R"(JointOffline { joint_path: "index/S2" })"},
      {HandError::calibration_failed("ring/S3", "3"), "calibration failed: ring/S3 (result: 3)",
       R"(CalibrationFailed { joint_path: "ring/S3", result: "3" })"},
      {HandError::invalid_joint_index(20), "invalid joint index: 20 (valid: 0..=19)",
       "InvalidJointIndex { index: 20 }"},
      {HandError::device_mode_verify_failed(3, 0), "device_mode verify failed: wrote 3, read back 0",
       "DeviceModeVerifyFailed { expected: 3, actual: 0 }"},
      {HandError::invalid_control_mode(9), "invalid control mode: 9", "InvalidControlMode { value: 9 }"},
      {HandError::invalid_handedness(0), "device reports no left/right side (handedness=0; 0=generic, 1=left, 2=right)",
       "InvalidHandedness { value: 0 }"},
      {HandError::invalid_parameter("kp < 0"), "invalid parameter: kp < 0", R"(InvalidParameter { reason: "kp < 0" })"},
      {HandError::tactile_status_timeout(), "tactile status query timed out (state stayed Pending)",
       "TactileStatusTimeout"},
      {HandError::tactile_status_invalid(), "tactile status returned invalid data", "TactileStatusInvalid"},
      {HandError::tactile_offline("ring"),
       "tactile node offline: ring (node not on the bus; check that the fingertip module is connected)",
       R"(TactileOffline { finger: "ring" })"},
      {HandError::tactile_sn_invalid(13), "tactile serial number response was 13 bytes, expected 14",
       "TactileSnInvalid { len: 13 }"},
      {HandError::tactile_sn_not_ascii("01 ff"), "tactile serial number contains non-printable-ASCII bytes: 01 ff",
       R"(TactileSnNotAscii { bytes: "01 ff" })"},
      {HandError::partial_failure(1, 5), "partial failure: 1 of 5 operations failed", "PartialFailure(1, 5)"},
      {SdkError::path_not_found("handedness"), "sdk error: Path not found: handedness",
       R"(Sdk(PathNotFound("handedness")))"},
  };
  for (const auto& c : cases) {
    // For the wrapped row this also depends on SdkError's wording, so a change to path_not_found
    // must be made in both tables.
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace error_test
}  // namespace zarn::sdk
