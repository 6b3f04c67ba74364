#pragma once
// A device's telemetry ring and its read-out, on every device type: "telemetry/capability" (GET: the capability
// version, one postcard varint), "telemetry/head", "telemetry/chunk_req" and "telemetry/chunk", with the flash
// log's head, request and reply forms and the same fault switches (flash_log.hpp), over a ring of 34-byte records:
// u64 ts_ms, u16 length marker (24), then bytes 8 to 31 of the event-stream record.
//
//   auto ring = zarn::sim::fit_telemetry_ring(model, {.records = {ring_record(r)}});
//   (*ring)->apply("invalidate=3");

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarn/sim/device_model.hpp"
#include "zarn/sim/flash_log.hpp"

namespace zarn::sim {

// One event-stream record, the layout of the live stream: 32 bytes, little-endian.
struct TelemetryRecord {
  std::uint64_t ts_ms = 0;
  std::uint8_t node_id = 0;
  std::uint32_t active_min = 0;
  std::uint16_t id = 0xFF01;
  std::uint8_t seq = 0;
  std::uint8_t flags = 0;  // bit 0 continuation, bit 2 synthesized, bit 3 important
  std::array<std::uint8_t, 12> payload{};
};
std::vector<std::uint8_t> encode_telemetry_record(const TelemetryRecord& r);  // 32 bytes
// The ring form: 34 bytes with the given length marker (24 is right).
std::vector<std::uint8_t> ring_record(const TelemetryRecord& r, std::uint16_t marker = 24);

struct TelemetryRingSetup {
  std::vector<std::uint8_t> image;  // the ring's bytes (ring_record pieces, or anything)
  // The capability reply; nothing: the resource is not offered.
  std::optional<std::vector<std::uint8_t>> capability = std::vector<std::uint8_t>{1};
};

// The ring's exchange is a FlashLog over the image; its faults are the flash log's switches.
std::expected<std::shared_ptr<FlashLog>, std::string> fit_telemetry_ring(DeviceModel& model,
                                                                         const TelemetryRingSetup& setup);

}  // namespace zarn::sim
