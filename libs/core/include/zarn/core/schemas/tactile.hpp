#pragma once
// The tactile types: frames with one value per sensing element, raw readings, values by zone, the
// zone map, the binary-contact and residual maps and the point cloud the SDK computes, and the
// status, frames, diagnostics and identity of the tactile glove accessory.

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

struct TactileFrame {
  FrameHeader header;
  std::vector<float> data;

  friend bool operator==(const TactileFrame&, const TactileFrame&) = default;
};

template <>
struct Schema<TactileFrame> {
  static constexpr TypeInfo info{.name = "TactileFrame", .module = "tactile_frame", .id = 0x0100};
  static constexpr auto fields = FieldList{
      field("header", &TactileFrame::header),
      field("data", &TactileFrame::data),
  };
};

struct TactileRawFrame {
  FrameHeader header;
  std::vector<std::uint16_t> data;

  friend bool operator==(const TactileRawFrame&, const TactileRawFrame&) = default;
};

template <>
struct Schema<TactileRawFrame> {
  static constexpr TypeInfo info{.name = "TactileRawFrame", .module = "tactile_raw_frame", .id = 0x0101};
  static constexpr auto fields = FieldList{
      field("header", &TactileRawFrame::header),
      field("data", &TactileRawFrame::data),
  };
};

// One list per zone of the hand, always in this order.
struct TactileZones {
  FrameHeader header;
  std::vector<float> palm;
  std::vector<float> thumb;
  std::vector<float> index;
  std::vector<float> middle;
  std::vector<float> ring;
  std::vector<float> pinky;

  friend bool operator==(const TactileZones&, const TactileZones&) = default;
};

template <>
struct Schema<TactileZones> {
  static constexpr TypeInfo info{.name = "TactileZones", .module = "tactile_zones", .id = 0x0102};
  static constexpr auto fields = FieldList{
      field("header", &TactileZones::header),
      field("palm", &TactileZones::palm),
      field("thumb", &TactileZones::thumb),
      field("index", &TactileZones::index),
      field("middle", &TactileZones::middle),
      field("ring", &TactileZones::ring),
      field("pinky", &TactileZones::pinky),
  };
};

struct ZoneMap {
  std::vector<std::uint8_t> mapping;

  friend bool operator==(const ZoneMap&, const ZoneMap&) = default;
};

template <>
struct Schema<ZoneMap> {
  static constexpr TypeInfo info{.name = "ZoneMap", .module = "zone_map", .id = 0x0103};
  static constexpr auto fields = FieldList{field("mapping", &ZoneMap::mapping)};
};

// The point cloud keeps a frame id of its own besides the header's; each record is `point_stride`
// bytes laid out as `fields` says.
struct PointCloud {
  FrameHeader header;
  std::string frame_id;
  std::uint32_t point_stride = 0;
  std::vector<PointField> fields;
  std::vector<std::uint8_t> data;

  friend bool operator==(const PointCloud&, const PointCloud&) = default;
};

template <>
struct Schema<PointCloud> {
  static constexpr TypeInfo info{.name = "PointCloud", .module = "point_cloud", .id = 0x8007};
  static constexpr auto fields = FieldList{
      field("header", &PointCloud::header),
      field("frame_id", &PointCloud::frame_id),
      field("point_stride", &PointCloud::point_stride),
      field("fields", &PointCloud::fields),
      field("data", &PointCloud::data),
  };
};

// TactileBinary and TactileResidual have TactileFrame's shape; only the payload's schema id tells
// the three apart.
struct TactileBinary {
  FrameHeader header;
  std::vector<float> data;

  friend bool operator==(const TactileBinary&, const TactileBinary&) = default;
};

template <>
struct Schema<TactileBinary> {
  static constexpr TypeInfo info{.name = "TactileBinary", .module = "tactile_binary", .id = 0x8101};
  static constexpr auto fields = FieldList{
      field("header", &TactileBinary::header),
      field("data", &TactileBinary::data),
  };
};

struct TactileResidual {
  FrameHeader header;
  std::vector<float> data;

  friend bool operator==(const TactileResidual&, const TactileResidual&) = default;
};

template <>
struct Schema<TactileResidual> {
  static constexpr TypeInfo info{.name = "TactileResidual", .module = "tactile_residual", .id = 0x8102};
  static constexpr auto fields = FieldList{
      field("header", &TactileResidual::header),
      field("data", &TactileResidual::data),
  };
};

struct TactileGloveStatus {
  std::uint8_t state = 0;
  std::uint32_t last_frame_age_ms = 0;

  friend bool operator==(const TactileGloveStatus&, const TactileGloveStatus&) = default;
};

template <>
struct Schema<TactileGloveStatus> {
  static constexpr TypeInfo info{.name = "TactileGloveStatus", .module = "tactile_glove_status", .id = 0x0215};
  static constexpr auto fields = FieldList{
      field("state", &TactileGloveStatus::state),
      field("last_frame_age_ms", &TactileGloveStatus::last_frame_age_ms),
  };
};

// The accessory's own sequence number and millisecond time stamp stand in for a FrameHeader.
struct TactileGloveFrame {
  std::uint8_t handedness = 0;
  std::uint32_t sequence = 0;
  std::uint32_t timestamp_ms = 0;
  std::vector<float> pressure;

  friend bool operator==(const TactileGloveFrame&, const TactileGloveFrame&) = default;
};

template <>
struct Schema<TactileGloveFrame> {
  static constexpr TypeInfo info{.name = "TactileGloveFrame", .module = "tactile_glove_frame", .id = 0x0220};
  static constexpr auto fields = FieldList{
      field("handedness", &TactileGloveFrame::handedness),
      field("sequence", &TactileGloveFrame::sequence),
      field("timestamp_ms", &TactileGloveFrame::timestamp_ms),
      field("pressure", &TactileGloveFrame::pressure),
  };
};

struct TactileGloveDiagnostics {
  std::uint32_t uptime_ms = 0;
  std::uint64_t frame_count = 0;
  std::uint32_t crc_err_count = 0;
  std::uint32_t dropout_count = 0;
  std::uint32_t usb_reset_count = 0;

  friend bool operator==(const TactileGloveDiagnostics&, const TactileGloveDiagnostics&) = default;
};

template <>
struct Schema<TactileGloveDiagnostics> {
  static constexpr TypeInfo info{
      .name = "TactileGloveDiagnostics", .module = "tactile_glove_diagnostics", .id = 0x0221};
  static constexpr auto fields = FieldList{
      field("uptime_ms", &TactileGloveDiagnostics::uptime_ms),
      field("frame_count", &TactileGloveDiagnostics::frame_count),
      field("crc_err_count", &TactileGloveDiagnostics::crc_err_count),
      field("dropout_count", &TactileGloveDiagnostics::dropout_count),
      field("usb_reset_count", &TactileGloveDiagnostics::usb_reset_count),
  };
};

// Both versions are four raw bytes.
struct TactileGloveDeviceInfo {
  std::string serial;
  std::array<std::uint8_t, 4> hw_revision{};
  std::array<std::uint8_t, 4> fw_version{};

  friend bool operator==(const TactileGloveDeviceInfo&, const TactileGloveDeviceInfo&) = default;
};

template <>
struct Schema<TactileGloveDeviceInfo> {
  static constexpr TypeInfo info{
      .name = "TactileGloveDeviceInfo", .module = "tactile_glove_device_info", .id = 0x0222};
  static constexpr auto fields = FieldList{
      field("serial", &TactileGloveDeviceInfo::serial),
      field("hw_revision", &TactileGloveDeviceInfo::hw_revision),
      field("fw_version", &TactileGloveDeviceInfo::fw_version),
  };
};

}  // namespace zarn::core::schemas

ZARN_SCHEMA_EXTERN(zarn::core::schemas::TactileFrame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::TactileRawFrame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::TactileZones)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::ZoneMap)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::PointCloud)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::TactileBinary)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::TactileResidual)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::TactileGloveStatus)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::TactileGloveFrame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::TactileGloveDiagnostics)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::TactileGloveDeviceInfo)
