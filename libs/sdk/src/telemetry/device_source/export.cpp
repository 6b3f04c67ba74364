// The telemetry ring export (export.hpp): one blocking loop, since every request waits for its reply anyway.
#include "telemetry/device_source/export.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "zarn/client/manager/client_device.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/log/flash_export.hpp"

namespace zarn::sdk::telemetry::device_source {
namespace {

using Kind = TelemetryExportError::Kind;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRingRecord = 34;
constexpr std::uint16_t kRingMarker = 24;
// A multiple of the record size, so that no record straddles two windows, and small enough for the
// request's 16-bit length.
constexpr std::uint32_t kWindow = 1020;  // 30 whole records
constexpr int kMaxRequests = 6;          // the first and five resends
constexpr std::uint32_t kMaxRestarts = 3;
constexpr std::uint8_t kOutOfRange = 0xFD, kInvalidated = 0xFE, kDeviceError = 0xFF;

// Runs from the highest byte down: the marker bytes 0x18 0x00 give 0 first and then 0x18, which is
// 24. The caller keeps at + bytes within the span.
std::uint64_t get_le(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// The SubRecord a ring record holds: its time stamp, then bytes 8 to 31 as stored.
core::schemas::SubRecord sub_record_of(std::span<const std::uint8_t> ring_record) {
  std::array<std::uint8_t, core::schemas::SubRecord::kSize> block{};
  std::copy_n(ring_record.begin(), 8, block.begin());
  // Bytes 8 and 9 hold the marker and are left out, so each later field sits two bytes lower in
  // the block than in the ring record.
  std::copy_n(ring_record.begin() + 10, 24, block.begin() + 8);
  return *core::schemas::read_sub_record(block);
}

// The state of one export, which outlives its snapshots: round trips, retries and the start time
// run on when a snapshot is read again, while the record counts belong to a single snapshot. It
// holds references, so the device and the cancel flag must outlive it.
struct Run {
  const Device& device;
  const std::atomic<bool>& cancel;
  ExportStats stats;
  Clock::time_point start = Clock::now();

  RingExportFailure fail(Kind kind, SdkError sdk = {}) {
    ExportStats s{.byte_count = stats.byte_count,
                  .round_trips = stats.round_trips,
                  .snapshot_retries = stats.snapshot_retries,
                  .elapsed_ms = elapsed()};
    return {{kind, std::move(sdk)}, s};
  }
  std::uint64_t elapsed() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }

  // One window's data; nothing with `restart` set when the snapshot was invalidated.
  std::expected<std::vector<std::uint8_t>, RingExportFailure> window(const sdk::log::FlashLogHead& head,
                                                                     std::uint32_t offset, std::uint16_t length,
                                                                     bool& restart) {
    const sdk::log::FlashLogEcho asked{head.session_id, offset, length};
    const auto req = sdk::log::encode_flash_log_chunk_request(asked);
    // The request is written to one resource and the answer read from another, so an answer may
    // belong to a different request. The echo shows this; on a mismatch the same window is asked
    // for again, up to six requests in all, and then the export ends as Busy.
    for (int attempt = 1;; ++attempt) {
      if (auto ok = device.set_raw("telemetry/chunk_req", req); !ok) return std::unexpected(fail(Kind::Sdk, ok.error()));
      auto raw = device.get_raw("telemetry/chunk");
      if (!raw) return std::unexpected(fail(Kind::Sdk, raw.error()));
      ++stats.round_trips;
      const auto content = sdk::log::decode_byte_list(*raw);
      if (!content) return std::unexpected(fail(Kind::Malformed));
      auto reply = sdk::log::parse_flash_log_chunk(*content);
      if (!reply) return std::unexpected(fail(Kind::Malformed));
      // Compared before the status is looked at, so that another window's 0xFE does not use up a
      // restart. A reply without an echo is taken as the answer.
      if (reply->echo && *reply->echo != asked) {
        const auto got = *reply->echo;
        if (attempt == kMaxRequests) {
          rt::log::error(kExportTarget,
                         "[telemetry] chunk 一直答别人的窗口 (要 sid={} off={} len={}, 得 sid={} off={} len={})",
                         asked.session_id, asked.offset, asked.length, got.session_id, got.offset, got.length);
          return std::unexpected(fail(Kind::Busy));
        }
        rt::log::warn(kExportTarget, "[telemetry] chunk 答 offset {} 而不是 {}, 重发 ({}/{})", got.offset, offset,
                      attempt, kMaxRequests - 1);
        continue;
      }
      switch (reply->status) {
        case sdk::log::kFlashChunkStatusOk:
          // A short window would leave a hole before the next offset and could cut a record, so a
          // wrong length fails the export.
          if (reply->data.size() != length) {
            rt::log::error(kExportTarget,
                           "[telemetry] chunk 状态 OK 但长度不符 (offset={}, 要 {} 字节, 得 {} 字节, byte_count={}), 放弃",
                           offset, length, reply->data.size(), head.byte_count);
            return std::unexpected(fail(Kind::Malformed));
          }
          return std::vector<std::uint8_t>(reply->data.begin(), reply->data.end());
        case kOutOfRange: return std::unexpected(fail(Kind::OffsetOutOfRange));
        case kDeviceError: return std::unexpected(fail(Kind::DeviceError));
        case kInvalidated:
          // Three invalidations each cause a restart. At the fourth the counter goes to 4 before
          // fail copies it, so the stats include the reply that ended the export.
          if (stats.snapshot_retries == kMaxRestarts) {
            ++stats.snapshot_retries;
            return std::unexpected(fail(Kind::SnapshotRetryExhausted));
          }
          ++stats.snapshot_retries;
          rt::log::warn(kExportTarget, "[telemetry] 快照失效, 重读 head 从 0 重来 ({}/{})", stats.snapshot_retries,
                        kMaxRestarts);
          restart = true;
          return std::vector<std::uint8_t>{};
        default:
          rt::log::error(kExportTarget, "[telemetry] 未知 chunk 状态字节 0x{:02X}", reply->status);
          return std::unexpected(fail(Kind::Malformed));
      }
    }
  }

  // The ring of one snapshot, parsed window by window so that only events are kept; nothing when it was
  // invalidated on the way (the counts start over with the next snapshot).
  std::expected<std::optional<RingExport>, RingExportFailure> snapshot() {
    if (cancel.load()) return std::unexpected(fail(Kind::Cancelled));
    auto raw = device.get_raw("telemetry/head");
    if (!raw) return std::unexpected(fail(Kind::Sdk, raw.error()));
    const auto content = sdk::log::decode_byte_list(*raw);
    const auto head = content ? sdk::log::parse_flash_log_head(*content) : std::nullopt;
    if (!head) return std::unexpected(fail(Kind::Malformed));
    stats.byte_count = head->byte_count;
    if (head->byte_count % kRingRecord != 0) {
      rt::log::warn(kExportTarget, "[telemetry] ring byte_count={} 不是 {} 的倍数, 尾部半条记录不读", head->byte_count,
                    kRingRecord);
    }
    // Rounds down to whole records: 1100 bytes leave 1100 - 12 = 1088, read as windows of 1020 and
    // 68 bytes. With less than one record the loop does not run and the export succeeds with no
    // events.
    const std::uint32_t ring = head->byte_count - head->byte_count % kRingRecord;
    RingExport out;
    // Lives for the whole snapshot, so an event may span windows. A new snapshot starts with no
    // open slots, as its records are read again from offset 0.
    EventReassembler reassembler(default_event_contract());
    for (std::uint32_t offset = 0; offset < ring; offset += kWindow) {
      if (cancel.load()) return std::unexpected(fail(Kind::Cancelled));
      const auto length = static_cast<std::uint16_t>(std::min(ring - offset, kWindow));
      bool restart = false;
      auto data = window(*head, offset, length, restart);
      if (!data) return std::unexpected(data.error());
      if (restart) return std::nullopt;
      for (std::size_t at = 0; at + kRingRecord <= data->size(); at += kRingRecord) {
        const std::span<const std::uint8_t> record(data->data() + at, kRingRecord);
        // A record without the marker counts as malformed and not as a frame; an unimportant one
        // counts both as a frame and as unimportant.
        if (get_le(record, 8, 2) != kRingMarker) {
          ++out.stats.malformed_frames;
          continue;
        }
        ++out.stats.frames;
        // The flags byte, which sub_record_of moves to position 19. Testing it here keeps
        // unimportant records from opening slots in the reassembler.
        if ((record[21] & kFlagImportant) == 0) {
          ++out.stats.unimportant_frames;
          continue;
        }
        if (auto event = reassemble_record(reassembler, sub_record_of(record))) out.events.push_back(std::move(*event));
      }
    }
    if (reassembler.counts().any()) {
      rt::log::debug(kExportTarget, "[telemetry] ring 重组丢弃 {}", debug_text(reassembler.counts()));
    }
    return out;
  }
};

}  // namespace

std::string TelemetryExportError::message() const {
  switch (kind) {
    case Kind::Sdk: return "sdk: " + sdk.to_string();
    case Kind::SnapshotRetryExhausted: return "snapshot invalidated, exceeded retry budget";
    case Kind::OffsetOutOfRange: return "device returned offset out of range";
    case Kind::DeviceError: return "device returned generic device error";
    case Kind::Malformed: return "malformed head/chunk payload";
    case Kind::Busy: return "another telemetry export is running on this device";
    case Kind::Cancelled: return "export cancelled";
  }
  return "malformed head/chunk payload";
}

std::optional<std::uint32_t> read_capability_version(std::span<const std::uint8_t> reply) {
  auto v = core::deserialize_postcard<std::uint32_t>(reply);
  if (!v) return std::nullopt;
  return *v;
}

// Reads snapshots until one comes through whole. The loop ends because window turns the fourth
// invalidation into an error, so at most four snapshots are begun. The finished one brings the
// record counts, and the figures kept in Run are then added to them.
std::expected<RingExport, RingExportFailure> export_ring(const Device& device, const std::atomic<bool>& cancel) {
  Run run{device, cancel, {}};
  for (;;) {
    auto snap = run.snapshot();
    if (!snap) return std::unexpected(snap.error());
    if (!*snap) continue;  // invalidated: read the new snapshot from its start
    RingExport out = std::move(**snap);
    out.stats.byte_count = run.stats.byte_count;
    out.stats.events = out.events.size();
    out.stats.round_trips = run.stats.round_trips;
    out.stats.snapshot_retries = run.stats.snapshot_retries;
    out.stats.elapsed_ms = run.elapsed();
    return out;
  }
}

// A device whose capability read fails or does not decode is skipped, not failed; the version
// itself is not compared. Events go out after the whole ring has been read, so a failure or a
// cancel on the way reports nothing, and the cancel flag is no longer read once forwarding starts.
ExportOutcome export_device_telemetry(const Device& device, const std::atomic<bool>& cancel, bool initialised,
                                      bool upload_enabled) {
  if (!initialised) return ExportSkipped{ExportSkipReason::TelemetryNotInitialized};
  if (!upload_enabled) return ExportSkipped{ExportSkipReason::UploadDisabled};
  auto capability = device.get_raw("telemetry/capability");
  if (!capability || !read_capability_version(*capability)) return ExportSkipped{ExportSkipReason::NoCapability};
  const auto start = Clock::now();
  auto ring = export_ring(device, cancel);
  if (!ring) return ExportFailed{std::move(ring.error().error), ring.error().stats};
  const std::string sn = device.client_device()->serial_number();
  // Reporting is passed as true because upload_enabled was checked above. Synthesized events and
  // the fault edge still return false, so reported can be lower than events.
  for (const DeviceEvent& event : ring->events) {
    if (forward_device_event(event, sn, true)) ++ring->stats.reported;
  }
  ring->stats.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return ExportDone{ring->stats};
}

}  // namespace zarn::sdk::telemetry::device_source
