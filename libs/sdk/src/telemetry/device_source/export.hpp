#pragma once
// The device's telemetry ring pulled out before a firmware upgrade: head, then windows of whole 34-byte ring
// records through "telemetry/chunk_req" and "telemetry/chunk" (the flash log's head, request and reply forms), the
// important records reassembled into events and reported. Blocking; the caller may set the cancel flag at any time
// and then waits for the call to return (it is read before the head and before each window).
//
//   std::atomic<bool> cancel{false};
//   auto outcome = export_device_telemetry(device, cancel, telemetry_initialized(), telemetry_upload_enabled());

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "telemetry/device_source/reassemble.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk::telemetry::device_source {

inline constexpr std::string_view kExportTarget = "zarn_sdk::telemetry::device_source::export";

struct ExportStats {
  std::uint32_t byte_count = 0;
  std::uint64_t frames = 0;
  std::uint64_t malformed_frames = 0;
  std::uint64_t unimportant_frames = 0;
  std::uint64_t events = 0;
  std::uint64_t reported = 0;
  std::uint32_t round_trips = 0;
  std::uint32_t snapshot_retries = 0;  // 0xFE replies: the fourth ends the export
  std::uint64_t elapsed_ms = 0;
};

enum class ExportSkipReason : std::uint8_t { TelemetryNotInitialized, UploadDisabled, NoCapability };

struct TelemetryExportError {
  enum class Kind : std::uint8_t {
    Sdk,
    SnapshotRetryExhausted,
    OffsetOutOfRange,
    DeviceError,
    Malformed,
    Busy,
    Cancelled,
  };
  Kind kind = Kind::Malformed;
  SdkError sdk = {};  // Sdk
  // "sdk: {error}", "export cancelled", ...
  std::string message() const;
};

struct ExportSkipped {
  ExportSkipReason reason;
};
struct ExportDone {
  ExportStats stats;
};
struct ExportFailed {
  TelemetryExportError error;
  ExportStats stats;  // byte_count, round trips, retries and elapsed time; no record counts
};
using ExportOutcome = std::variant<ExportSkipped, ExportDone, ExportFailed>;

struct RingExport {
  std::vector<DeviceEvent> events;
  ExportStats stats;
};
struct RingExportFailure {
  TelemetryExportError error;
  ExportStats stats;
};
std::expected<RingExport, RingExportFailure> export_ring(const Device& device, const std::atomic<bool>& cancel);

ExportOutcome export_device_telemetry(const Device& device, const std::atomic<bool>& cancel, bool initialised,
                                      bool upload_enabled);

// The capability version: one postcard unsigned 32-bit varint, bytes after it ignored.
std::optional<std::uint32_t> read_capability_version(std::span<const std::uint8_t> reply);

}  // namespace zarn::sdk::telemetry::device_source
