/*
 * Declares four plain message structs and gives each a Schema specialization that pairs field
 * names with member pointers, so generic schema code can walk a message without knowing its type.
 * Reading information is a request and reply: the request names a finger and an offset, and the
 * chunk repeats both next to a total and a run of bytes. Data frames then point back to the
 * information record by digest instead of repeating its contents. A new member has to go into both
 * the struct and its field list, because operator== picks it up by itself while the schema does
 * not.
 */
#pragma once
// Fingertip sensors of a robotic hand: the information record (identified by its digest), the data
// frames that name their record by that digest, and the chunked read of a finger's information.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

struct FingertipSensorInfo {
  FrameHeader header;
  // Nothing here computes the digest. A default-built record holds 0 and so does a default-built
  // data frame's info_digest, so two zeros match although neither was filled in.
  std::uint32_t digest = 0;
  std::string model;
  std::uint16_t device_type = 0;
  float rate_hz = 0;
  std::string format;

  friend bool operator==(const FingertipSensorInfo&, const FingertipSensorInfo&) = default;
};

template <>
struct Schema<FingertipSensorInfo> {
  using T = FingertipSensorInfo;
  static constexpr TypeInfo info{.name = "FingertipSensorInfo", .module = "fingertip_sensor_info", .id = 0x014E};
  static constexpr auto fields = FieldList{
      field("header", &T::header),           field("digest", &T::digest),   field("model", &T::model),
      field("device_type", &T::device_type), field("rate_hz", &T::rate_hz), field("format", &T::format),
  };
};

// `info_digest` names the FingertipSensorInfo whose `format` describes `data`.
struct FingertipSensorData {
  FrameHeader header;
  std::uint32_t info_digest = 0;
  std::vector<std::uint8_t> data;

  friend bool operator==(const FingertipSensorData&, const FingertipSensorData&) = default;
};

template <>
struct Schema<FingertipSensorData> {
  static constexpr TypeInfo info{.name = "FingertipSensorData", .module = "fingertip_sensor_data", .id = 0x014F};
  static constexpr auto fields = FieldList{
      field("header", &FingertipSensorData::header),
      field("info_digest", &FingertipSensorData::info_digest),
      field("data", &FingertipSensorData::data),
  };
};

struct FingertipInfoReq {
  std::uint8_t finger = 0;
  // Sixteen bits wide, like the reply's offset and total. A larger value wraps on assignment:
  // 65536 becomes 0 and would name the start again.
  std::uint16_t offset = 0;

  friend bool operator==(const FingertipInfoReq&, const FingertipInfoReq&) = default;
};

template <>
struct Schema<FingertipInfoReq> {
  static constexpr TypeInfo info{.name = "FingertipInfoReq", .module = "fingertip_info_req", .id = 0x0150};
  static constexpr auto fields = FieldList{
      field("finger", &FingertipInfoReq::finger),
      field("offset", &FingertipInfoReq::offset),
  };
};

struct FingertipInfoChunk {
  std::uint8_t finger = 0;
  std::uint16_t offset = 0;
  std::uint16_t total = 0;
  // Holds one piece, so its size is independent of total. A piece at offset 128 with 100 bytes
  // reaches up to 228, the figure to set against total.
  std::vector<std::uint8_t> chunk;

  friend bool operator==(const FingertipInfoChunk&, const FingertipInfoChunk&) = default;
};

template <>
struct Schema<FingertipInfoChunk> {
  static constexpr TypeInfo info{.name = "FingertipInfoChunk", .module = "fingertip_info_chunk", .id = 0x0151};
  static constexpr auto fields = FieldList{
      field("finger", &FingertipInfoChunk::finger),
      field("offset", &FingertipInfoChunk::offset),
      field("total", &FingertipInfoChunk::total),
      field("chunk", &FingertipInfoChunk::chunk),
  };
};

}  // namespace zarn::core::schemas

ZARN_SCHEMA_EXTERN(zarn::core::schemas::FingertipSensorInfo)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FingertipSensorData)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FingertipInfoReq)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FingertipInfoChunk)
