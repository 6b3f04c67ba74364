// Reassembly of device telemetry events (reassemble.hpp).
#include "telemetry/device_source/reassemble.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "zarn/runtime/log.hpp"
#include "zarn/sdk/log/flash_export.hpp"
#include "zarn/sdk/telemetry/config.hpp"
#include "zarn/sdk/telemetry/events.hpp"

namespace zarn::sdk::telemetry::device_source {

using core::schemas::SubRecord;

EventContract default_event_contract() {
  // The fault edge is listed although forward_device_event does not report it; without its entry
  // each such record would count as an unknown event.
  return {{kFaultEdgeEvent, 12}, {0xFF01, 12}, {0xFF02, 12}, {0xFF03, 20}, {0xFF04, 28}};
}

std::string debug_text(const DropCounts& c) {
  return fmt::format(
      "DropCounts {{ orphan_continuation: {}, seq_gap: {}, replaced_incomplete: {}, unknown_event: {}, "
      "lagged_partial: {} }}",
      c.orphan_continuation, c.seq_gap, c.replaced_incomplete, c.unknown_event, c.lagged_partial);
}

// Joins the records of one event in a slot per node and event id, so nodes may interleave. A
// record without the continuation flag opens the slot, later ones append, and the slot is freed
// once the contract length is reached. A single record completes the event when its payload is
// long enough.
std::optional<DeviceEvent> reassemble_record(EventReassembler& r, const SubRecord& record) {
  const auto wanted = r.contract_.find(record.event_id);
  if (wanted == r.contract_.end()) {
    ++r.counts_.unknown_event;
    return std::nullopt;
  }
  const auto key = std::make_pair(record.node_id, record.event_id);
  auto slot = r.slots_.find(key);
  if ((record.flags & kFlagContinuation) == 0) {
    if (slot != r.slots_.end()) ++r.counts_.replaced_incomplete;
    EventReassembler::Slot fresh{{record.payload.begin(), record.payload.end()}, record.seq, record};
    slot = r.slots_.insert_or_assign(key, std::move(fresh)).first;
  } else {
    if (slot == r.slots_.end()) {
      ++r.counts_.orphan_continuation;
      return std::nullopt;
    }
    // The sequence number wraps: after 255 the sum is 256 and the cast makes it 0. Without the
    // cast, 256 would match no record.
    if (record.seq != static_cast<std::uint8_t>(slot->second.last_seq + 1)) {
      ++r.counts_.seq_gap;
      // After the gap, the event's remaining continuations find no slot and count as orphans.
      r.slots_.erase(slot);
      return std::nullopt;
    }
    slot->second.data.insert(slot->second.data.end(), record.payload.begin(), record.payload.end());
    slot->second.last_seq = record.seq;
  }
  if (slot->second.data.size() < wanted->second) return std::nullopt;

  // A reference into the slot, so the slot is erased only after the event is filled. Time, flags
  // and sequence number are those of the first record.
  const SubRecord& first = slot->second.first;
  DeviceEvent event{.data = std::move(slot->second.data),
                    .ts_ms = first.ts_ms,
                    .active_min = first.active_min,
                    .id = first.event_id,
                    .synthesized = (first.flags & kFlagSynthesized) != 0,
                    .important = (first.flags & kFlagImportant) != 0,
                    .node_id = first.node_id,
                    .seq = first.seq};
  // Cuts what the last payload carried past the contract length: if payloads were 12 bytes, a
  // 28-byte event would collect 36 and lose 8 here.
  event.data.resize(wanted->second);
  r.slots_.erase(slot);
  return event;
}

std::size_t clear_incomplete_slots(EventReassembler& r) {
  const std::size_t n = r.slots_.size();
  r.slots_.clear();
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Added in 64 bits, as 4294967290 + 10 would wrap to 4 in 32; min then holds the counter at
  // 4294967295.
  const std::uint64_t sum = std::uint64_t{r.counts_.lagged_partial} + n;
  r.counts_.lagged_partial = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kMax));
  return n;
}

bool forward_device_event(const DeviceEvent& event, std::string_view sn, bool reporting) {
  if (!reporting || event.synthesized) {
    rt::log::debug(kTarget, "[telemetry] 设备事件不上报 node={} id=0x{:04X} seq={} {} 字节 重要={} 合成={}",
                   event.node_id, event.id, event.seq, event.data.size(), event.important, event.synthesized);
    return false;
  }
  if (event.id == kFaultEdgeEvent) return false;
  DeviceSelftest payload{.event_id = event.id,
                         .node_id = event.node_id,
                         .active_min = event.active_min,
                         .occurred_at_ms = std::nullopt,
                         .data_len = static_cast<std::uint32_t>(event.data.size()),
                         .important = event.important};
  // An unsynced clock leaves occurred_at_ms empty, so the marker value is not reported as a time.
  if (event.ts_ms != core::schemas::TS_UNSYNCED) payload.occurred_at_ms = event.ts_ms;
  emit_device_selftest(std::move(payload), sn);
  return true;
}

// Open slots carry over from packet to packet, so an event may span several and the caller must
// pass the same reassembler for the whole stream. A dropped packet returns zero counts and leaves
// the slots alone.
PacketResult process_event_packet(std::span<const std::uint8_t> packet, EventReassembler& r, std::string_view sn) {
  auto inner = sdk::log::decode_byte_list(packet);
  if (!inner) {
    rt::log::warn(kTarget, "[telemetry] 设备埋点事件流外层 postcard 解码失败, 整包丢弃");
    return {};
  }
  auto records = core::schemas::decode_sub_records(*inner);
  if (!records) {
    rt::log::warn(kTarget, "[telemetry] 设备埋点事件流一包 {} 字节, 不是 {} 的整数倍, 整包丢弃", inner->size(),
                  SubRecord::kSize);
    return {};
  }
  PacketResult result{.records = records->size()};
  for (const SubRecord& record : *records) {
    auto event = reassemble_record(r, record);
    if (event && forward_device_event(*event, sn, device_telemetry_enabled())) ++result.reported;
  }
  return result;
}

}  // namespace zarn::sdk::telemetry::device_source
