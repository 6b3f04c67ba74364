#pragma once
// The device calls that asynchronous code of the SDK (the upgrade and rollback executors, the device telemetry
// source, the error-code log tasks) makes: each one fixed operation on one fixed resource, blocking its thread.
// A task runs them on its runtime's blocking pool through on_blocking_pool, so that the runtime stays responsive.
//
//   auto version = co_await on_blocking_pool([dev] { return read_firmware_version(dev); });
//   if (version && *version) ...   // a JoinError when the pool could not run it

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "zarn/client/stream/raw_stream.hpp"
#include "zarn/core/schemas/comm_diagnostics.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::sdk {

// Runs f on the calling task's runtime's blocking pool and waits for it without blocking the runtime.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, rt::JoinError>> on_blocking_pool(F f) {
  auto job = rt::spawn_blocking(std::move(f));
  co_return co_await job.join();
}

using Bytes = std::vector<std::uint8_t>;

std::expected<Bytes, SdkError> read_health_status(const Device& device);
std::expected<std::uint32_t, SdkError> read_node_online(const Device& device);
std::expected<Bytes, SdkError> read_slave_upgrade_status(const Device& device);
std::expected<std::uint32_t, SdkError> read_slave_rollback_status(const Device& device);
// The failed-node table a hand serves after error 12 (a 4-byte head, then 6 bytes per node).
std::expected<Bytes, SdkError> read_slave_upgrade_error(const Device& device);
// Raw GETs on the device's client record, the client error converted.
std::expected<Bytes, SdkError> read_upgrade_capability(const Device& device);
std::expected<Bytes, SdkError> read_upgrade_status(const Device& device);
// The postcard text of "firmware_version"; none on any failure (a missing resource, a payload of another kind).
std::optional<std::string> read_firmware_version(const Device& device);

std::expected<core::schemas::HandCommunicationDiagnostics, client::ClientError> read_comm_diag(
    const std::shared_ptr<client::ClientDevice>& record);

// The device's raw stream of a path, the client error converted.
// `from_start`: joining a stream already open, also the frames it still holds from before.
std::expected<client::RawStream, SdkError> device_subscribe_raw(const Device& device, std::string_view path,
                                                                bool from_start = false);

// The error-code log's start: the raw stream of "hms_codes" and, only when asked, the GET of "hms_history";
// the device's serial number with them.
struct HmsCodesStream {
  std::expected<client::RawStream, SdkError> stream;
  std::optional<std::expected<std::vector<std::uint8_t>, SdkError>> history;
  std::string serial_number;
};
HmsCodesStream open_hms_codes(const Device& device, bool with_history);

// The SDK manager's disconnect of a name, its outcome dropped; and the one that acts only while the name
// still holds `expected`.
void disconnect_name(std::string name);
std::expected<bool, SdkError> disconnect_name_if_current(std::string name,
                                                         std::shared_ptr<client::ClientDevice> expected);

// The device telemetry source's start: "telemetry/capability" read as a postcard u32, then the raw stream of
// "telemetry/events"; none when either step fails.
struct TelemetryStream {
  client::RawStream stream;
  std::string serial_number;
  std::uint32_t capability = 0;
};
std::optional<TelemetryStream> open_device_telemetry(const Device& device);

}  // namespace zarn::sdk
