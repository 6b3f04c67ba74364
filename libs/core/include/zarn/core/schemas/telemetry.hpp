#pragma once
// A device's telemetry event stream and its stored load spectrum. `SubRecord` is one event-stream
// record with a fixed 32-byte little-endian layout, which its declaration's wire hook reads and
// writes in place of the postcard form; `FaultEdge` is the payload of the fault-cycle edge event.
// Both are written by hand (their type paths lie outside the generated modules); the three
// load-spectrum types carry the chunked read of a stored snapshot.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

// A `ts_ms` of all ones: the publisher's clock was not synchronised, the record has no time stamp.
inline constexpr std::uint64_t TS_UNSYNCED = ~std::uint64_t{0};

struct SubRecord {
  static constexpr std::size_t kSize = 32;

  std::uint64_t ts_ms = 0;                 // offset 0
  std::uint8_t node_id = 0;                // offset 8; bytes 9 to 11 are padding
  std::uint32_t active_min = 0;            // offset 12
  std::uint16_t event_id = 0;              // offset 16
  std::uint8_t seq = 0;                    // offset 18
  std::uint8_t flags = 0;                  // offset 19
  std::array<std::uint8_t, 12> payload{};  // offset 20

  bool has_timestamp() const { return ts_ms != TS_UNSYNCED; }

  friend bool operator==(const SubRecord&, const SubRecord&) = default;
};

template <>
struct Schema<SubRecord> {
  using T = SubRecord;
  static constexpr TypeInfo info{
      .name = "SubRecord",
      .module = "telemetry",
      .id = 0x0158,
      .path = "zarn_core::schemas::telemetry::SubRecord",
      .description =
          "埋点事件流单条记录。字节 9..12 是对齐填充，写 0、读忽略。\n\n"
          "schema ID 0x0158（`primitives.yaml` `id_only`）；wire 编码走本文件的定长偏移，不走 postcard。",
  };
  static constexpr auto fields = FieldList{
      field("ts_ms", &T::ts_ms, {.description = "偏移 0。publisher 排空时刻；未对时填 [`TS_UNSYNCED`]"}),
      field("node_id", &T::node_id, {.description = "偏移 8。来源节点，0 = sboard"}),
      field("active_min", &T::active_min, {.description = "偏移 12。累计上电分钟"}),
      field("event_id", &T::event_id, {.description = "偏移 16"}),
      field("seq", &T::seq, {.description = "偏移 18"}),
      field("flags", &T::flags, {.description = "偏移 19"}),
      field("payload", &T::payload, {.description = "偏移 20。对本层不透明，交 [`TelemetryEvent`] 解释"}),
  };

  // The fixed layout replaces the postcard form: 32 bytes, padding written as zero and skipped on read.
  static void write_postcard(PostcardWriter& w, const SubRecord& v);
  static bool read_postcard(PostcardReader& r, SubRecord& v);
};

// One record from the first 32 bytes of `block`; nothing when the block is shorter.
std::optional<SubRecord> read_sub_record(std::span<const std::uint8_t> block);

// The records of an event-stream payload, one per 32-byte block in order; nothing when the length
// is 0 or not a multiple of 32 (the payload is rejected as a whole).
std::optional<std::vector<SubRecord>> decode_sub_records(std::span<const std::uint8_t> bytes);

// The edge of a fault cycle (event 0x0001). Fields and order are frozen with the id.
struct FaultEdge {
  std::uint16_t error_code = 0;              // 0: all codes cleared
  std::optional<std::uint32_t> healthy_sec;  // present on a rising edge

  friend bool operator==(const FaultEdge&, const FaultEdge&) = default;
};

template <>
struct Schema<FaultEdge> {
  static constexpr TypeInfo info{
      .name = "FaultEdge",
      .module = "telemetry",
      .id = 0x0159,
      .path = "zarn_core::schemas::telemetry::FaultEdge",
      .description =
          "故障周期沿（`0x0001`）。`error_code == 0` 表示全部清除。\n\n"
          "已分配 id：字段与顺序冻结（postcard 按字段顺序编码，无字段名）；改语义开新 id。 "
          "schema ID 0x0159（`primitives.yaml` `id_only`）。",
  };
  static constexpr auto fields = FieldList{
      field("error_code", &FaultEdge::error_code, {.description = "HMS 错误码，0 表示全部清除。"}),
      field("healthy_sec", &FaultEdge::healthy_sec,
            {.description = "有值即上升沿：从上一故障周期结束到本次故障的无故障秒数。"}),
  };
};

// ---- load-spectrum snapshot read -----------------------------------------------------------

struct LoadSpectrumSnapshotHead {
  std::uint8_t status = 0;
  std::uint16_t slot = 0;
  std::uint16_t header_version = 0;
  std::uint16_t schema_ver = 0;
  std::uint32_t seq = 0;
  std::uint64_t ticks = 0;
  std::uint32_t data_bytes = 0;
  std::uint32_t data_crc32 = 0;  // a varint like every u32, not four fixed bytes
  std::vector<std::uint8_t> session;

  friend bool operator==(const LoadSpectrumSnapshotHead&, const LoadSpectrumSnapshotHead&) = default;
};

template <>
struct Schema<LoadSpectrumSnapshotHead> {
  using T = LoadSpectrumSnapshotHead;
  static constexpr TypeInfo info{
      .name = "LoadSpectrumSnapshotHead", .module = "load_spectrum_snapshot_head", .id = 0x022C};
  static constexpr auto fields = FieldList{
      field("status", &T::status),
      field("slot", &T::slot),
      field("header_version", &T::header_version),
      field("schema_ver", &T::schema_ver),
      field("seq", &T::seq),
      field("ticks", &T::ticks),
      field("data_bytes", &T::data_bytes),
      field("data_crc32", &T::data_crc32),
      field("session", &T::session),
  };
};

struct LoadSpectrumSnapshotReq {
  std::uint32_t seq = 0;
  std::uint32_t offset = 0;
  std::uint16_t len = 0;

  friend bool operator==(const LoadSpectrumSnapshotReq&, const LoadSpectrumSnapshotReq&) = default;
};

template <>
struct Schema<LoadSpectrumSnapshotReq> {
  static constexpr TypeInfo info{
      .name = "LoadSpectrumSnapshotReq", .module = "load_spectrum_snapshot_req", .id = 0x022A};
  static constexpr auto fields = FieldList{
      field("seq", &LoadSpectrumSnapshotReq::seq),
      field("offset", &LoadSpectrumSnapshotReq::offset),
      field("len", &LoadSpectrumSnapshotReq::len),
  };
};

struct LoadSpectrumSnapshotChunk {
  std::uint8_t status = 0;
  std::uint32_t seq = 0;
  std::uint32_t offset = 0;
  std::uint16_t len = 0;
  std::vector<std::uint8_t> payload;

  friend bool operator==(const LoadSpectrumSnapshotChunk&, const LoadSpectrumSnapshotChunk&) = default;
};

template <>
struct Schema<LoadSpectrumSnapshotChunk> {
  using T = LoadSpectrumSnapshotChunk;
  static constexpr TypeInfo info{
      .name = "LoadSpectrumSnapshotChunk", .module = "load_spectrum_snapshot_chunk", .id = 0x022B};
  static constexpr auto fields = FieldList{
      field("status", &T::status), field("seq", &T::seq),         field("offset", &T::offset),
      field("len", &T::len),       field("payload", &T::payload),
  };
};

}  // namespace zarn::core::schemas

ZARN_SCHEMA_EXTERN(zarn::core::schemas::SubRecord)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FaultEdge)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::LoadSpectrumSnapshotHead)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::LoadSpectrumSnapshotReq)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::LoadSpectrumSnapshotChunk)
