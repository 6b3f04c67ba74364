#pragma once
// The device's telemetry events put back together from their 32-byte records, for the live event stream and the
// ring export alike, and the hand-over of a completed event to the analytics events.
//
//   EventReassembler r(default_event_contract());
//   if (auto ev = reassemble_record(r, record)) forward_device_event(*ev, sn, device_telemetry_enabled());

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/core/schemas/telemetry.hpp"

namespace zarn::sdk::telemetry::device_source {

inline constexpr std::string_view kTarget = "zarn_sdk::telemetry::device_source";

// Event identifier -> the exact length of its data. Fixed in the SDK; the device's capability version is only
// logged.
using EventContract = std::map<std::uint16_t, std::size_t>;
EventContract default_event_contract();

inline constexpr std::uint16_t kFaultEdgeEvent = 0x0001;
inline constexpr std::uint8_t kFlagContinuation = 0x01;
inline constexpr std::uint8_t kFlagSynthesized = 0x04;
inline constexpr std::uint8_t kFlagImportant = 0x08;

struct DropCounts {
  std::uint32_t orphan_continuation = 0;
  std::uint32_t seq_gap = 0;
  std::uint32_t replaced_incomplete = 0;
  std::uint32_t unknown_event = 0;
  std::uint32_t lagged_partial = 0;  // saturates

  bool any() const {
    return orphan_continuation != 0 || seq_gap != 0 || replaced_incomplete != 0 || unknown_event != 0 ||
           lagged_partial != 0;
  }
  friend bool operator==(const DropCounts&, const DropCounts&) = default;
};
// "DropCounts { orphan_continuation: 0, seq_gap: 0, ... }".
std::string debug_text(const DropCounts& counts);

struct DeviceEvent {
  std::vector<std::uint8_t> data;  // exactly the contract length of `id`
  std::uint64_t ts_ms = 0;
  std::uint32_t active_min = 0;
  std::uint16_t id = 0;
  bool synthesized = false;
  bool important = false;
  std::uint8_t node_id = 0;
  std::uint8_t seq = 0;
  friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

class EventReassembler {
 public:
  explicit EventReassembler(EventContract contract) : contract_(std::move(contract)) {}

  const DropCounts& counts() const { return counts_; }
  std::size_t open_slots() const { return slots_.size(); }

 private:
  friend std::optional<DeviceEvent> reassemble_record(EventReassembler&, const core::schemas::SubRecord&);
  friend std::size_t clear_incomplete_slots(EventReassembler&);

  struct Slot {
    std::vector<std::uint8_t> data;
    std::uint8_t last_seq = 0;
    core::schemas::SubRecord first;
  };
  EventContract contract_;
  std::map<std::pair<std::uint8_t, std::uint16_t>, Slot> slots_;  // by (node, id)
  DropCounts counts_;
};

// The completed event, when this record completes one.
std::optional<DeviceEvent> reassemble_record(EventReassembler& r, const core::schemas::SubRecord& record);
// Discards every open slot (the stream lagged) and returns how many.
std::size_t clear_incomplete_slots(EventReassembler& r);

// Hands the event to "status.device_selftest" and returns true; with reporting off or a synthesized event only a
// debug record, and the fault-cycle edge not at all.
bool forward_device_event(const DeviceEvent& event, std::string_view sn, bool reporting);

struct PacketResult {
  std::size_t records = 0;
  std::size_t reported = 0;
  friend bool operator==(const PacketResult&, const PacketResult&) = default;
};
// One packet of the live stream: a postcard byte sequence of whole records; any other packet is dropped whole.
PacketResult process_event_packet(std::span<const std::uint8_t> packet, EventReassembler& r, std::string_view sn);

}  // namespace zarn::sdk::telemetry::device_source
