#pragma once
// Sequence statistics of every device stream the hub carries: one process-wide registry keyed by (device name,
// topic), apart from the hub's own maps, so that counters survive the end of a subscription and can be summed per
// device at any time. Entries are created on first touch and never removed.
//
// Lock order: a hub lock, then the registry lock, then an entry's tracker lock. The per-frame path
// (stream_stats_observe_seq) takes no registry lock and allocates nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "zarn/core/schemas/schema.hpp"
#include "zarn/core/schemas/typed_payload.hpp"

namespace zarn::sdk {

class StreamSeqStats {
 public:
  std::atomic<std::uint64_t> received{0};    // frames whose sequence number was read, late and repeated ones too
  std::atomic<std::uint64_t> missed{0};      // numbers skipped by forward jumps, less one per late frame
  std::atomic<std::uint64_t> duplicates{0};  // frames that repeated the previous number
  std::atomic<std::uint64_t> reordered{0};   // frames whose number lay behind the previous one
  std::atomic<std::uint64_t> dropped{0};     // messages lost through lag, reported by the forwarder or a consumer

  // The step between two consecutive numbers when nothing is lost (the decimation factor); 0 stores 1. Forgets
  // the last number, so the next frame is not compared across the change.
  void set_expected_stride(std::uint16_t stride);
  // Forgets the last number (after a lag of the device stream); counters and stride stay.
  void reset_tracker();

  std::uint16_t expected_stride() const;
  std::optional<std::uint16_t> last_seq() const;

 private:
  friend void stream_stats_observe_seq(StreamSeqStats& stats, std::uint16_t seq);
  mutable std::mutex tracker_;
  std::uint16_t expected_stride_ = 1;
  std::optional<std::uint16_t> last_seq_;
};

using StreamSeqStatsPtr = std::shared_ptr<StreamSeqStats>;

struct StreamStatsTotals {
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t reordered = 0;
  std::uint64_t dropped = 0;
  bool operator==(const StreamStatsTotals&) const = default;
};

// Get-or-create the entry of the pair, reset its tracker (stride kept) and return a shared reference to it.
StreamSeqStatsPtr stream_stats_entry(std::string_view device, std::string_view topic);
// Get-or-create the entry and set its expected stride.
void set_stream_seq_stride(std::string_view device, std::string_view topic, std::uint16_t stride);
// Get-or-create the entry and add n to `dropped`; nothing else changes.
void add_lagged_messages(std::string_view device, std::string_view topic, std::uint64_t n);
// The five sums over every entry of exactly this device name; zeros for a name that never had one.
StreamStatsTotals device_stream_stats_totals(std::string_view device);

// The unsigned LEB128 number at the start of a payload: at most five bytes, the fifth at most 15.
std::optional<std::uint32_t> read_varint_u32(std::span<const std::uint8_t> payload);
// Feeds one frame's sequence number (its low 16 bits) to an entry.
void stream_stats_observe_seq(StreamSeqStats& stats, std::uint16_t seq);

// Whether a stream's payloads begin with a sequence number that can really be read: postcard payloads of a type
// whose first field is a FrameHeader. Reading a varint out of JSON text or raw bytes would count noise as losses,
// so every other stream is left out of the statistics.
bool stream_has_readable_seq(core::schemas::SchemaId id, core::schemas::PayloadEncoding encoding);

// The loss ratio in 1/10000 between two successive totals of one device: Δmissed x 10000 / (Δreceived + Δmissed),
// each difference 0 where the sum went down, capped at 65535, 0 when nothing arrived.
std::uint16_t loss_ratio_per_10000(const StreamStatsTotals& previous, const StreamStatsTotals& current);

}  // namespace zarn::sdk
