/*
 * Reads a fixed set of named device resources and opens the HMS and telemetry streams, handing the
 * outcome back as a value or an error. Some reads go through the Device's own typed GET, while
 * others use raw_get, which talks to the client record directly and returns undecoded bytes.
 * Stream openers share device_subscribe_raw, so a failed subscription is converted to an SdkError
 * in one place. The disconnect calls work by name on the process's SdkManager instance and need no
 * Device.
 */
#include "zarn/sdk/device/blocking_calls.hpp"

#include "device/raw_access.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/manager/typed_ops.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"

namespace zarn::sdk {
namespace {

// Goes straight to the client record, so the path validation and deprecation warning of
// Device::get_raw do not run here; callers pass fixed literal paths.
std::expected<Bytes, SdkError> raw_get(const Device& device, std::string_view path) {
  auto r = client::get_raw(*device.client_device(), path);
  if (!r) return std::unexpected(detail::sdk_error_from_client(r.error(), path));
  return std::move(*r);
}

}  // namespace

std::expected<Bytes, SdkError> read_health_status(const Device& d) { return d.get_typed<Bytes>("health_status"); }
std::expected<std::uint32_t, SdkError> read_node_online(const Device& d) {
  return d.get_typed<std::uint32_t>("node_online");
}
std::expected<Bytes, SdkError> read_slave_upgrade_status(const Device& d) {
  return d.get_typed<Bytes>("slave_upgrade_status");
}
std::expected<std::uint32_t, SdkError> read_slave_rollback_status(const Device& d) {
  return d.get_typed<std::uint32_t>("slave_rollback_status");
}
std::expected<Bytes, SdkError> read_slave_upgrade_error(const Device& d) {
  return d.get_typed<Bytes>("slave_upgrade_error");
}

std::expected<Bytes, SdkError> read_upgrade_capability(const Device& d) { return raw_get(d, "upgrade_capability"); }
std::expected<Bytes, SdkError> read_upgrade_status(const Device& d) { return raw_get(d, "upgrade_status"); }

// A failed read and a reply that does not decode as a postcard string both end as nullopt, so the
// caller cannot tell them apart.
std::optional<std::string> read_firmware_version(const Device& d) {
  auto bytes = raw_get(d, "firmware_version");
  if (!bytes) return std::nullopt;
  auto text = core::deserialize_postcard<std::string>(*bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Takes the client record instead of a Device and keeps the ClientError unconverted. The record is
// dereferenced unchecked, so it must not be null.
std::expected<core::schemas::HandCommunicationDiagnostics, client::ClientError> read_comm_diag(
    const std::shared_ptr<client::ClientDevice>& record) {
  return client::get_typed<core::schemas::HandCommunicationDiagnostics>(*record, "comm_diag/hand");
}

std::expected<client::RawStream, SdkError> device_subscribe_raw(const Device& d, std::string_view path,
                                                                bool from_start) {
  auto s = client::subscribe_raw(d.client_device(), path, from_start);
  if (!s) return std::unexpected(detail::sdk_error_from_client(s.error(), path));
  return std::move(*s);
}

HmsCodesStream open_hms_codes(const Device& d, bool with_history) {
  // The subscription is opened before the history is read, and its outcome is stored without a
  // check, so a failed subscription does not prevent the history read below.
  HmsCodesStream out{device_subscribe_raw(d, "hms_codes"), std::nullopt, d.name()};
  if (with_history) out.history = d.get_raw("hms_history");
  return out;
}

// The result is dropped, so a failed disconnect is not reported to the caller.
void disconnect_name(std::string name) { (void)SdkManager::instance().disconnect(name); }

std::expected<bool, SdkError> disconnect_name_if_current(std::string name,
                                                         std::shared_ptr<client::ClientDevice> expected) {
  return SdkManager::instance().disconnect_if_current(name, expected);
}

std::optional<TelemetryStream> open_device_telemetry(const Device& d) {
  // The capability must be read and decoded as a 32-bit value before the event stream is opened. A
  // device without it, or with an undecodable one, gets nullopt and no subscription is made.
  auto capability = d.get_raw("telemetry/capability");
  if (!capability) return std::nullopt;
  auto value = core::deserialize_postcard<std::uint32_t>(*capability);
  if (!value) return std::nullopt;
  auto stream = device_subscribe_raw(d, "telemetry/events");
  if (!stream) return std::nullopt;
  return TelemetryStream{std::move(*stream), d.client_device()->serial_number(), *value};
}

}  // namespace zarn::sdk
