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
constexpr std::uint16_t kCapabilityId = 60, kHeadId = 61, kChunkReqId = 62, kChunkId = 63;

}  // namespace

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
  if (setup.capability) {
    Resource cap = resource_row(kCapability, kCapabilityId, wire::kBytes, Access::Get);
    cap.on_read = [bytes = *setup.capability]() -> std::expected<std::vector<std::uint8_t>, core::StatusCode> {
      return bytes;
    };
    rows.push_back(std::move(cap));
  }
  Resource head = resource_row(kHead, kHeadId, wire::kBytes, Access::Get);
  head.on_read = [ring]() -> std::expected<std::vector<std::uint8_t>, core::StatusCode> {
    return byte_list(ring->head());
  };
  Resource req = resource_row(kChunkReq, kChunkReqId, 0, Access::Set);
  req.on_write = [ring](std::span<const std::uint8_t> value) {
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

}  // namespace zarn::sim
