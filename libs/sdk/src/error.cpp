/*
 * Converts client errors into SDK errors and renders SDK errors as text. Conversion runs from the
 * constructor through a switch on the client kind, with protocol errors sorted further by status
 * and then by message. An SdkError is one flat record: the kind decides what the shared fields
 * text, detail, names and code mean. The builders that fill these fields and the two renderers
 * that read them must therefore agree for each kind. One renderer writes sentences for people, the
 * other a structured form with the kind's name.
 */
#include "zarn/sdk/error.hpp"

#include <fmt/format.h>

#include "debug_text.hpp"
#include "zarn/core/debug_text.hpp"

namespace zarn::sdk {
namespace {

using CK = client::ClientError::Kind;
using SK = client::SessionError::Kind;

// Joins with ", " and adds no quotes, so {"a", "b"} gives "a, b" and an empty list gives an empty
// string. It serves to_string(); debug() uses quoted_list instead.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// A device's refusal is read by its status code: the message of a refused request is the client's own wording
// ("Device returned error: Node offline (0x0015)"), and the variant carries the status's display text. A
// protocol error without a status is read by its message.
SdkError from_protocol_message(const client::ClientError& e) {
  // The status is looked at first and wins over the message. Two of the cases carry the status's
  // text; the other two are complete without any.
  switch (e.status) {
    case core::StatusCode::SessionAlreadyExists: return SdkError::session_already_exists();
    case core::StatusCode::InvalidArgument: return SdkError::invalid_data(std::string(core::to_string(e.status)));
    case core::StatusCode::NodeOffline: return SdkError::node_offline(std::string(core::to_string(e.status)));
    case core::StatusCode::DeviceBusy: return SdkError::device_busy();
    // A status not listed above ends up here too, not only an absent one, and is then judged by
    // its message.
    default: break;
  }
  const std::string& m = e.text;
  // The comparisons are exact and case-sensitive, and several conditions are accepted in two
  // spellings. "Node offline" matches, while "Node offline (0x0015)" does not and continues to the
  // checks below.
  if (m == "Session already exists") return SdkError::session_already_exists();
  if (m == "InvalidData" || m == "Invalid argument") return SdkError::invalid_data(m);
  if (m == "NodeOffline" || m == "Node offline") return SdkError::node_offline(m);
  if (m == "DeviceBusy" || m == "Device busy") return SdkError::device_busy();
  // Tested after the known messages, so a flagged fault whose text is "Device busy" still becomes
  // DeviceBusy.
  if (e.device_fault) return SdkError::device_fault(m);
  // Uses the client's full rendering rather than the bare message, so that nothing known about an
  // unclassified error is lost.
  return SdkError::internal(e.to_string());
}

// Takes the error by value so that its text can be moved into the result. Several client kinds
// share one SDK kind, so the conversion cannot be reversed.
SdkError from_client(client::ClientError e) {
  switch (e.kind) {
    case CK::Protocol: return from_protocol_message(e);
    // Two session failures have an SDK kind of their own; the remaining ones become Internal with
    // the client's wording.
    case CK::Session:
      // Gives the same result as CK::Disconnected, so callers handle a session that was never set
      // up like a lost connection.
      if (e.session.kind == SK::NotEstablished) return SdkError::disconnected();
      if (e.session.kind == SK::AlreadyExists) return SdkError::session_already_exists();
      return SdkError::internal(e.to_string());
    case CK::DeviceNotFound:
    // An unknown serial number is not told apart from an unknown device, and the client's text is
    // not passed on.
    case CK::SnNotFound: return SdkError::device_not_found();
    case CK::ConnectionTimeout: return SdkError::connection_timeout();
    case CK::OperationTimeout: return SdkError::operation_timeout();
    case CK::Disconnected: return SdkError::disconnected();
    // Expected comes before actual. Both are plain numbers, so swapping them would still compile
    // and only show up in the message.
    case CK::SchemaMismatch: return SdkError::schema_mismatch(e.expected_schema, e.actual_schema, std::move(e.text));
    case CK::PathNotFound: return SdkError::path_not_found(std::move(e.text));
    // The client's own text is replaced by this fixed marker of where decoding failed.
    case CK::DeserializeError: return SdkError::deserialize_error("from client");
    case CK::SerializeError: return SdkError::serialize_error();
    case CK::NoData: return SdkError::no_data();
    case CK::ClockJump: return SdkError::clock_jump(e.utc_delta_us, e.mono_delta_us);
    case CK::InvalidConfig: return SdkError::invalid_config(std::move(e.text));
    case CK::Unsupported: return SdkError::unsupported_operation(std::move(e.text));
    // Kinds without an SDK counterpart are listed instead of caught by a default, which lets a
    // compiler's switch warning point to a newly added kind that nobody has mapped.
    case CK::Transport:
    case CK::StreamNotFound:
    case CK::MultipleDevicesFound:
    case CK::InvalidPath:
    case CK::CurrentThreadRuntimeNotSupported:
    case CK::Lagged: break;
  }
  // The error is still whole here: each case that moves its text returns at once, so to_string()
  // can use every field.
  return SdkError::internal(e.to_string());
}

}  // namespace

// Delegates to the move or copy constructor with the converted value. This does not recurse,
// because of() starts from a default-constructed SdkError and not from a client error.
SdkError::SdkError(client::ClientError e) : SdkError(from_client(std::move(e))) {}

// The common base of the builders below: it sets the kind and the two strings and leaves names,
// codes and deltas at their defaults. A builder that needs those must set them afterwards.
SdkError SdkError::of(Kind k, std::string text, std::string detail) {
  SdkError e;
  e.kind = k;
  e.text = std::move(text);
  e.detail = std::move(detail);
  return e;
}

// The path goes into text and the candidates into names, in the order given; both renderers print
// that order.
SdkError SdkError::ambiguous_path(std::string path, std::vector<std::string> connected_devices) {
  SdkError e = of(Kind::AmbiguousPath, std::move(path));
  e.names = std::move(connected_devices);
  return e;
}

// The path is optional context kept in text; the two schema numbers have fields of their own.
SdkError SdkError::schema_mismatch(std::uint16_t expected, std::uint16_t actual, std::string path) {
  SdkError e = of(Kind::SchemaMismatch, std::move(path));
  e.expected_schema = expected;
  e.actual_schema = actual;
  return e;
}

// The deltas are signed, so a clock set back appears as a negative number in the message.
SdkError SdkError::clock_jump(std::int64_t utc_delta_us, std::int64_t mono_delta_us) {
  SdkError e = of(Kind::ClockJump);
  e.utc_delta_us = utc_delta_us;
  e.mono_delta_us = mono_delta_us;
  return e;
}

// The operation goes into text and the device's message into detail. ("reset", 21, "refused")
// prints as "Execute error [reset] (0x0015): refused".
SdkError SdkError::execute_error(std::string operation, std::uint32_t code, std::string message) {
  SdkError e = of(Kind::ExecuteError, std::move(operation), std::move(message));
  e.code = code;
  return e;
}

// Uses names for serial numbers, the field that holds device names for an ambiguous path. The text
// stays empty.
SdkError SdkError::ambiguous_handedness(Handedness handedness, std::vector<std::string> found_sns) {
  SdkError e = of(Kind::AmbiguousHandedness);
  e.handedness = handedness;
  e.names = std::move(found_sns);
  return e;
}

// The length shares the code field, so a reader must check the kind before taking code for an
// error number. A length of 3 prints as "response too short: 3 bytes (expected 5)".
SdkError SdkError::flash_kv_reply_too_short(std::size_t length) {
  SdkError e = of(Kind::FlashKvReplyTooShort);
  e.code = static_cast<std::uint32_t>(length);
  return e;
}

// Here code holds the rejected kind byte, widened to the field's type, so it prints as a number
// and not as a character.
SdkError SdkError::flash_kv_unsupported_kind(std::uint8_t kind) {
  SdkError e = of(Kind::FlashKvUnsupportedKind);
  e.code = kind;
  return e;
}

// Builds the sentence for people from the fields the kind uses. Which string goes where is fixed
// by the builders: a change in what text or detail holds must be made here and in debug()
// together.
std::string SdkError::to_string() const {
  switch (kind) {
    // Text is optional for this kind, so the colon appears only when there is something to follow
    // it.
    case Kind::DeviceNotFound: return text.empty() ? "Device not found" : "Device not found: " + text;
    case Kind::DeviceMismatch:
      // Text holds the expected device type and detail the missing resource.
      return fmt::format("Device mismatch: expected {} device, missing resource '{}'", text, detail);
    case Kind::AmbiguousPath:
      return fmt::format(
          "Ambiguous path '{}': multiple devices connected [{}]. Use '/device_name/...' format or operate via "
          "ZarnDevice handle.",
          text, joined(names));
    case Kind::InvalidPathFormat: return fmt::format("Invalid path format '{}': {}", text, detail);
    case Kind::PathNotFound: return "Path not found: " + text;
    case Kind::ParamNotSet: return "Parameter not set: " + text;
    case Kind::SchemaMismatch:
      // Schema numbers are padded to four lower-case hex digits: 26 prints as 0x001a. The execute
      // error further down uses upper case.
      return fmt::format("Schema mismatch at '{}': expected 0x{:04x}, got 0x{:04x}", text, expected_schema,
                         actual_schema);
    case Kind::ProfileRequired: return fmt::format("Profile required for '{}': {}", text, detail);
    case Kind::DependencyNotMet:
      return fmt::format("Dependency not met for virtual resource '{}': missing '{}'", text, detail);
    case Kind::AlgorithmError: return "Algorithm error: " + text;
    case Kind::Disconnected: return "Device disconnected";
    case Kind::ConnectionTimeout:
      return "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP "
             "configuration 3) Firewall settings";
    case Kind::OperationTimeout: return "Operation timeout - device not responding";
    case Kind::SerializeError: return "Serialization error";
    case Kind::DeserializeError: return "Deserialization error: " + text;
    case Kind::NoData: return "No data available";
    case Kind::StreamClosed: return "Stream closed";
    case Kind::UnsupportedOperation: return "Unsupported operation: " + text;
    case Kind::InvalidDeviceName: return fmt::format("Invalid device name '{}': {}", text, detail);
    case Kind::AccessDenied:
      // Detail names the operation that was asked for and is placed in the middle of the sentence,
      // so it has to be a single word such as "write" to read well.
      return fmt::format("Access denied for '{}': resource does not support {} operation", text, detail);
    case Kind::ClockJump:
      return fmt::format("Client wall clock jumped during sync: utc_delta={}us, mono_delta={}us", utc_delta_us,
                         mono_delta_us);
    case Kind::InvalidConfig: return "Invalid configuration: " + text;
    case Kind::InvalidData: return "Invalid data: " + text;
    case Kind::Internal: return "Internal error: " + text;
    case Kind::UpgradeAlreadyInProgress:
      return fmt::format(
          "Upgrade already in progress for device '{}'. Please wait for the current upgrade to complete.", text);
    case Kind::TactileCalibrationAlreadyInProgress:
      return fmt::format(
          "Tactile calibration already in progress for device '{}'. Please wait for the current calibration to "
          "complete.",
          text);
    // Four digits are a minimum, not a limit: a code above 0xFFFF prints in full.
    case Kind::ExecuteError: return fmt::format("Execute error [{}] (0x{:04X}): {}", text, code, detail);
    case Kind::AmbiguousHandedness:
      // The handedness is turned into a word by the free function; the sdk:: qualifier is needed
      // because the member to_string() hides that name here.
      return fmt::format("Multiple {} devices found via scan: [{}]. Connect by SN explicitly to disambiguate.",
                         sdk::to_string(handedness), joined(names));
    case Kind::SessionAlreadyExists:
      return "Session already exists on device (another session is active; disconnect and retry after the "
             "heartbeat timeout)";
    // The advice is fixed, and the text that came with the error is appended after the colon. For
    // a converted client error that is the status's display text or the matched message.
    case Kind::NodeOffline:
      return "Node offline: the target node is not on the bus, so the request was never sent (check that the node "
             "is connected and powered; retrying will not help): " +
             text;
    case Kind::FlashKvReplyTooShort: return fmt::format("response too short: {} bytes (expected 5)", code);
    case Kind::FlashKvKeyAbsent: return "KV not found";
    case Kind::FlashKvUnsupportedKind: return fmt::format("invalid kind: {}", code);
    case Kind::DeviceBusy: return "Device busy";
    // The device's message is returned as it is, without a prefix; an empty text therefore gives
    // an empty string.
    case Kind::DeviceFault: return text;
  }
  // Reached when no case matched, for example with a number cast to the enum. It reads like
  // Internal, as the fallback of debug_name() does.
  return "Internal error: " + text;
}

// Writes the kind's name followed by its fields, in one of three shapes: the name alone,
// Name(text), or Name { field: value }. Strings pass through debug_quoted, while numbers are
// printed plainly.
std::string SdkError::debug() const {
  const std::string_view name = debug_name(kind);
  // For kinds that use both strings. The first label belongs to text and the second to detail, so
  // the order of the arguments below matters.
  const auto named2 = [&](std::string_view a, std::string_view b) {
    return fmt::format("{} {{ {}: {}, {}: {} }}", name, a, core::debug_quoted(text), b, core::debug_quoted(detail));
  };
  const auto unnamed = [&] { return fmt::format("{}({})", name, core::debug_quoted(text)); };
  switch (kind) {
    case Kind::DeviceNotFound:
    case Kind::Disconnected:
    case Kind::ConnectionTimeout:
    case Kind::OperationTimeout:
    case Kind::SerializeError:
    case Kind::NoData:
    case Kind::StreamClosed:
    case Kind::SessionAlreadyExists:
    case Kind::DeviceBusy:
    // These kinds print only their name. A text stored with DeviceNotFound appears in to_string()
    // but not here.
    case Kind::FlashKvKeyAbsent: return std::string(name);
    // The same code field is labelled length here, kind in the next case and code for an execute
    // error.
    case Kind::FlashKvReplyTooShort: return fmt::format("{} {{ length: {} }}", name, code);
    case Kind::FlashKvUnsupportedKind: return fmt::format("{} {{ kind: {} }}", name, code);
    case Kind::PathNotFound:
    case Kind::ParamNotSet:
    case Kind::AlgorithmError:
    case Kind::DeserializeError:
    case Kind::UnsupportedOperation:
    case Kind::InvalidConfig:
    case Kind::InvalidData:
    case Kind::Internal:
    case Kind::DeviceFault:
    // For these kinds text is the only field, so it is printed without a label.
    case Kind::NodeOffline: return unnamed();
    case Kind::DeviceMismatch: return named2("expected", "missing_resource");
    case Kind::InvalidPathFormat: return named2("path", "reason");
    case Kind::ProfileRequired: return named2("path", "hint");
    case Kind::DependencyNotMet: return named2("path", "missing");
    case Kind::InvalidDeviceName: return named2("name", "reason");
    case Kind::AccessDenied: return named2("path", "required");
    case Kind::AmbiguousPath:
      // Lists go through quoted_list here, so a name that contains a comma can still be told from
      // two names, which the plain join in to_string() cannot show.
      return fmt::format("{} {{ path: {}, connected_devices: {} }}", name, core::debug_quoted(text), quoted_list(names));
    case Kind::SchemaMismatch:
      // Numbers are decimal in this form: the schema that to_string() shows as 0x001a appears as
      // 26.
      return fmt::format("{} {{ expected: {}, actual: {}, path: {} }}", name, expected_schema, actual_schema,
                         core::debug_quoted(text));
    case Kind::ClockJump:
      return fmt::format("{} {{ utc_delta_us: {}, mono_delta_us: {} }}", name, utc_delta_us, mono_delta_us);
    case Kind::UpgradeAlreadyInProgress:
    // Both kinds keep the device's name in text.
    case Kind::TactileCalibrationAlreadyInProgress: return fmt::format("{} {{ device_name: {} }}", name, core::debug_quoted(text));
    case Kind::ExecuteError:
      // The code is decimal here as well, so 0x0015 in the sentence form corresponds to 21.
      return fmt::format("{} {{ operation: {}, code: {}, message: {} }}", name, core::debug_quoted(text), code, core::debug_quoted(detail));
    case Kind::AmbiguousHandedness:
      return fmt::format("{} {{ handedness: {}, found_sns: {} }}", name, debug_name(handedness), quoted_list(names));
  }
  // Together with the fallback name of debug_name(), an unmatched kind prints as Internal(text).
  return unnamed();
}

// Returns views of string literals, which stay valid for the whole run. The names appear in every
// debug() result, so changing one changes that output, and a new kind needs an entry here or it is
// shown as Internal.
std::string_view debug_name(SdkErrorKind kind) {
  using K = SdkErrorKind;
  switch (kind) {
    case K::DeviceNotFound: return "DeviceNotFound";
    case K::DeviceMismatch: return "DeviceMismatch";
    case K::AmbiguousPath: return "AmbiguousPath";
    case K::InvalidPathFormat: return "InvalidPathFormat";
    case K::PathNotFound: return "PathNotFound";
    case K::ParamNotSet: return "ParamNotSet";
    case K::SchemaMismatch: return "SchemaMismatch";
    case K::ProfileRequired: return "ProfileRequired";
    case K::DependencyNotMet: return "DependencyNotMet";
    case K::AlgorithmError: return "AlgorithmError";
    case K::Disconnected: return "Disconnected";
    case K::ConnectionTimeout: return "ConnectionTimeout";
    case K::OperationTimeout: return "OperationTimeout";
    case K::SerializeError: return "SerializeError";
    case K::DeserializeError: return "DeserializeError";
    case K::NoData: return "NoData";
    case K::StreamClosed: return "StreamClosed";
    case K::UnsupportedOperation: return "UnsupportedOperation";
    case K::InvalidDeviceName: return "InvalidDeviceName";
    case K::AccessDenied: return "AccessDenied";
    case K::ClockJump: return "ClockJump";
    case K::InvalidConfig: return "InvalidConfig";
    case K::InvalidData: return "InvalidData";
    case K::Internal: return "Internal";
    case K::UpgradeAlreadyInProgress: return "UpgradeAlreadyInProgress";
    case K::TactileCalibrationAlreadyInProgress: return "TactileCalibrationAlreadyInProgress";
    case K::ExecuteError: return "ExecuteError";
    case K::AmbiguousHandedness: return "AmbiguousHandedness";
    case K::SessionAlreadyExists: return "SessionAlreadyExists";
    case K::NodeOffline: return "NodeOffline";
    case K::FlashKvReplyTooShort: return "FlashKvReplyTooShort";
    case K::FlashKvKeyAbsent: return "FlashKvKeyAbsent";
    case K::FlashKvUnsupportedKind: return "FlashKvUnsupportedKind";
    case K::DeviceBusy: return "DeviceBusy";
    case K::DeviceFault: return "DeviceFault";
  }
  return "Internal";
}

}  // namespace zarn::sdk
