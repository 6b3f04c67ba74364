#pragma once
// A device's telemetry ring and its read-out, on every device type: "telemetry/capability" (GET: the capability
// version, one postcard varint), "telemetry/head", "telemetry/chunk_req" and "telemetry/chunk", with the flash
// log's head, request and reply forms and the same fault switches (flash_log.hpp), over a ring of 34-byte records:
// u64 ts_ms, u16 length marker (24), then bytes 8 to 31 of the event-stream record.
//
//   auto ring = zarn::sim::fit_telemetry_ring(model, {.records = {ring_record(r)}});
//   (*ring)->apply("invalidate=3");

#include <cstdint>
#include <deque>
#include <mutex>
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

// The live event stream "telemetry/events": each packet pushed goes out as one sample, once, as the postcard byte
// sequence it is given (event_packet makes the usual form; anything else tests the host's checks).
class TelemetryEvents {
 public:
  void push(std::vector<std::uint8_t> packet);
  std::optional<std::vector<std::uint8_t>> next();  // the stream's next sample, if one waits
  std::size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::vector<std::uint8_t>> queue_;
};
// A postcard byte sequence of the records, back to back.
std::vector<std::uint8_t> event_packet(const std::vector<TelemetryRecord>& records);

// "telemetry/capability" (unless the ring fitted it already) and "telemetry/events", on any device type.
std::expected<std::shared_ptr<TelemetryEvents>, std::string> fit_telemetry_events(
    DeviceModel& model, std::vector<std::uint8_t> capability = {1});

}  // namespace zarn::sim
