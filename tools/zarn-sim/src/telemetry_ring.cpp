// A device's telemetry ring (telemetry_ring.hpp): the flash log's exchange under the telemetry resources.
#include "zarn/sim/telemetry_ring.hpp"

#include "payload_types.hpp"
#include "resource_row.hpp"

namespace zarn::sim {
namespace {

constexpr std::string_view kCapability = "telemetry/capability";
constexpr std::string_view kHead = "telemetry/head";
constexpr std::string_view kChunkReq = "telemetry/chunk_req";
constexpr std::string_view kChunk = "telemetry/chunk";
constexpr std::string_view kEvents = "telemetry/events";
constexpr std::uint16_t kCapabilityId = 60, kHeadId = 61, kChunkReqId = 62, kChunkId = 63, kEventsId = 64;
constexpr std::uint16_t kEventsHz = 100;  // how often the stream looks for a waiting packet

// The row owns its reply: the bytes move into the closure and a read returns a copy of them, so
// the answer is settled when the row is built.
Resource capability_row(std::vector<std::uint8_t> bytes) {
  Resource cap = resource_row(kCapability, kCapabilityId, wire::kBytes, Access::Get);
  cap.on_read = [bytes = std::move(bytes)]() -> std::expected<std::vector<std::uint8_t>, core::StatusCode> {
    return bytes;
  };
  return cap;
}

}  // namespace

// Lays the record out field by field, and the order and widths are the wire format. The timestamp
// takes bytes 0 to 7, node_id is byte 8, three zero bytes bring active_min to offset 12, id sits
// at 16, seq at 18, flags at 19, and the payload starts at 20.
std::vector<std::uint8_t> encode_telemetry_record(const TelemetryRecord& r) {
  std::vector<std::uint8_t> out;
  put_le(out, r.ts_ms, 8);
  out.push_back(r.node_id);
  out.insert(out.end(), 3, 0);  // alignment
  put_le(out, r.active_min, 4);
  put_le(out, r.id, 2);
  out.push_back(r.seq);
  out.push_back(r.flags);
  out.insert(out.end(), r.payload.begin(), r.payload.end());
  return out;
}

// The form a record has in the ring: the encoding above with a two-byte marker put in after the
// timestamp. The split at 8 must match the width of ts_ms there. node_id moves from offset 8 to 10
// and the payload from 20 to 22.
std::vector<std::uint8_t> ring_record(const TelemetryRecord& r, std::uint16_t marker) {
  const auto sub = encode_telemetry_record(r);
  std::vector<std::uint8_t> out(sub.begin(), sub.begin() + 8);
  put_le(out, marker, 2);
  out.insert(out.end(), sub.begin() + 8, sub.end());
  return out;
}

std::expected<std::shared_ptr<FlashLog>, std::string> fit_telemetry_ring(DeviceModel& model,
                                                                         const TelemetryRingSetup& setup) {
  auto ring = std::make_shared<FlashLog>(FlashLogSetup{.image = setup.image});
  std::vector<Resource> rows;
  if (setup.capability) rows.push_back(capability_row(*setup.capability));
  Resource head = resource_row(kHead, kHeadId, wire::kBytes, Access::Get);
  // Each closure holds a shared pointer to the ring, so the log lives as long as one of these rows
  // or the caller keeps it.
  head.on_read = [ring]() -> std::expected<std::vector<std::uint8_t>, core::StatusCode> {
    return byte_list(ring->head());
  };
  Resource req = resource_row(kChunkReq, kChunkReqId, 0, Access::Set);
  req.on_write = [ring](std::span<const std::uint8_t> value) {
    // The outcome of the request isn't reported here: the write answers with a default
    // WriteResult, and what the request led to is read through the chunk resource.
    ring->request(value);
    return WriteResult{};
  };
  Resource chunk = resource_row(kChunk, kChunkId, wire::kBytes, Access::Get);
  chunk.on_read = [ring]() -> std::expected<std::vector<std::uint8_t>, core::StatusCode> {
    return byte_list(ring->chunk());
  };
  rows.push_back(std::move(head));
  rows.push_back(std::move(req));
  rows.push_back(std::move(chunk));
  for (Resource& r : rows) {
    if (auto ok = model.add_resource(std::move(r)); !ok) return std::unexpected(ok.error());
  }
  return ring;
}

void TelemetryEvents::push(std::vector<std::uint8_t> packet) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(packet));
}

// Takes the oldest packet out of the queue, so a packet goes to one caller only. Returns nullopt
// at once when nothing waits.
std::optional<std::vector<std::uint8_t>> TelemetryEvents::next() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  auto out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

std::size_t TelemetryEvents::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// Joins the encoded records with nothing between them, then wraps the whole as one byte list. A
// reader has to split it by record size.
std::vector<std::uint8_t> event_packet(const std::vector<TelemetryRecord>& records) {
  std::vector<std::uint8_t> inner;
  for (const auto& r : records) {
    const auto bytes = encode_telemetry_record(r);
    inner.insert(inner.end(), bytes.begin(), bytes.end());
  }
  return byte_list(inner);
}

std::expected<std::shared_ptr<TelemetryEvents>, std::string> fit_telemetry_events(DeviceModel& model,
                                                                                  std::vector<std::uint8_t> capability) {
  auto events = std::make_shared<TelemetryEvents>();
  // A capability that is already there, such as the one fit_telemetry_ring added, stays, and the
  // argument is then ignored.
  if (!model.resource(kCapability)) {
    if (auto ok = model.add_resource(capability_row(std::move(capability))); !ok) return std::unexpected(ok.error());
  }
  Resource stream = resource_row(kEvents, kEventsId, wire::kBytes, Access::Sub);
  // One read takes one packet, so a queue of 50 needs about half a second to drain at 100 Hz.
  stream.native_hz = kEventsHz;
  // No waiting packet: no sample this time.
  stream.on_read = [events]() -> std::expected<std::vector<std::uint8_t>, core::StatusCode> {
    auto packet = events->next();
    if (!packet) return std::unexpected(core::StatusCode::InternalError);
    return *packet;
  };
  if (auto ok = model.add_resource(std::move(stream)); !ok) return std::unexpected(ok.error());
  return events;
}

}  // namespace zarn::sim
