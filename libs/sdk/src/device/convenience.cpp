/*
 * Offers small helpers on top of Device and the client record, most of which forward to one call
 * and convert its error. Two carry logic of their own: the flash key-value read, which is a write
 * followed by a read, and the fingertip status, which picks between two resources. The telemetry
 * helpers at the end work from a serial number and need no Device.
 */
#include "zarn/sdk/device/convenience.hpp"

#include <algorithm>

#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/manager/typed_streams.hpp"
#include "zarn/sdk/hand/hand_access.hpp"
#include "zarn/sdk/telemetry/events.hpp"

namespace zarn::sdk {
namespace {

constexpr std::string_view kFlashKvRequest = "flash_log.kv_req";
constexpr std::string_view kFlashKvReply = "flash_log.kv_get";

SdkError flash_kv_error(const FlashKvDecodeError& e) {
  switch (e.kind) {
    case FlashKvDecodeError::Kind::TooShort: return SdkError::flash_kv_reply_too_short(e.length);
    case FlashKvDecodeError::Kind::KeyAbsent: return SdkError::flash_kv_key_absent();
    case FlashKvDecodeError::Kind::UnsupportedKind: return SdkError::flash_kv_unsupported_kind(e.value_kind);
  }
  // Reached only when the kind holds a value outside the cases above, since each case returns.
  return SdkError::internal(e.to_string());
}


}  // namespace

std::expected<std::vector<std::uint8_t>, SdkError> device_get_raw_direct(const Device& device, std::string_view path) {
  auto bytes = client::get_raw(*device.client_device(), path);
  if (!bytes) return std::unexpected(SdkError(std::move(bytes.error())));
  return std::move(*bytes);
}

// Sends the two key bytes, in the order a then b, and then reads the reply resource. The SET must
// come first because it names the key being asked for; if it fails, the reply is not read, so an
// earlier answer is not taken for this one.
std::expected<FlashKvValue, SdkError> flash_log_kv_read(const Device& device, std::uint8_t a, std::uint8_t b) {
  const std::array<std::uint8_t, 2> key{a, b};
  if (auto ok = device.set_raw(kFlashKvRequest, key); !ok) return std::unexpected(std::move(ok.error()));
  auto reply = device.get_raw(kFlashKvReply);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto value = flash_kv_value_decode(*reply);
  if (!value) return std::unexpected(flash_kv_error(value.error()));
  return *value;
}

std::vector<ResourceInfo> list_all_resources(const Device& device) { return device.list_resources(true); }

std::vector<TopicInfo> list_topics_with_virtual(const Device& device) { return device.list_topics(); }

// Uses the model from the device info, or "zarn-proto" when the record has no info.
std::string device_protocol_name(const client::ClientDevice& device) {
  const auto& info = device.device_info();
  return info ? info->model : std::string("zarn-proto");
}

std::string device_protocol_name(const Device& device) { return device_protocol_name(*device.client_device()); }

// Besides wrapping the record as shared, Device::create registers the device with the subscription
// hub and starts its comm-diag poll, so this is more than a cast.
Device device_from_client(std::shared_ptr<client::ClientDevice> device) {
  return Device::create(std::move(device), true);
}

std::expected<client::StreamPublisher, SdkError> open_joint_command_publisher(const Device& device) {
  auto publisher = client::publish_typed(*device.client_device(), "joint_command");
  if (!publisher) return std::unexpected(SdkError(std::move(publisher.error())));
  return std::move(*publisher);
}

std::expected<void, SdkError> clear_fault(const Device& device) {
  return hand_trigger_set(device, HandTrigger::ClearFault);
}

std::expected<void, SdkError> emergency_stop(const Device& device) {
  return hand_trigger_set(device, HandTrigger::EmergencyStop);
}

std::expected<FingertipFlags, SdkError> fingertip_tactile_online(const Device& device) {
  FingertipFlags flags;
  // Only a clear "not offered" sends the question to node_online; any other answer reads the device's own flags.
  const auto offered = device.has_resource("tactile_online");
  // An internal-only resource comes back as Present, and that also takes this branch. A failed
  // read here is returned as an error and does not fall back to node_online.
  if (offered || offered.error() != ResourcePresence::Absent) {
    auto bits = device.get_typed<std::uint8_t>("tactile_online");
    if (!bits) return std::unexpected(std::move(bits.error()));
    // Bit i belongs to entry i, so a value of 0x05 marks entries 0 and 2 online.
    for (std::size_t i = 0; i < flags.online.size(); ++i) flags.online[i] = ((*bits >> i) & 1u) != 0;
    return flags;
  }
  auto nodes = device.get_typed<std::uint32_t>("node_online");
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  // Entry i reads bit 5*i+4, which gives bit 4 for entry 0 and bit 9 for entry 1. A value of 0x210
  // has exactly those two bits set, so the first two entries are online.
  for (std::size_t i = 0; i < flags.online.size(); ++i) flags.online[i] = ((*nodes >> (5 * i + 4)) & 1u) != 0;
  return flags;
}

std::optional<telemetry::DeviceTelemetryContext> optional_device_context(std::optional<std::string_view> serial) {
  if (!serial) return std::nullopt;
  return telemetry::lookup_device_context(*serial);
}

// Runs as a blocking job that owns its copy of the serial, since it may run after the caller has
// returned.
rt::JoinHandle<void> connect_close_telemetry(rt::Runtime& runtime, std::string serial, std::uint32_t code) {
  return rt::spawn_blocking(runtime, [serial = std::move(serial), code] {
    // When the mark call returns false, nothing is emitted for this serial.
    if (!telemetry::mark_connect_close_reported(serial)) return;
    // Codes above 2 are folded into 2 before the cast: 1 stays 1, and 7 becomes 2.
    const auto reason = static_cast<telemetry::CloseReason>(std::min<std::uint32_t>(code, 2));
    telemetry::emit_connect_close({reason}, serial);
  });
}

}  // namespace zarn::sdk
