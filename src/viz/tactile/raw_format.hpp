#pragma once
// The layout of a fingertip sensor's data payload, as the hand states it in the JSON text of its fingertip
// information: `point_count` points of `point_stride` bytes, then one aggregate block of `aggregate_stride`
// bytes, each described by a list of named fields. Read with core::schemas::from_json_text<RawFormat>; the
// checks of what the viewer can draw are the viewer's, after reading.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::cli::viz {

// One value within a point or within the aggregate block.
struct RawField {
  std::string name = {};
  std::string type = {};  // "i8", "u8", "i16", "u16", "i32", "u32" or "f32"
  std::uint64_t offset = 0;  // from the start of its point or block
  float scale = 1.0f;
  std::optional<std::string> unit = {};  // none: the format's `unit` applies

  friend bool operator==(const RawField&, const RawField&) = default;
};

struct RawFormat {
  std::uint32_t v = 0;
  std::string encoding = {};  // "point_array"
  std::uint64_t point_count = 0;
  std::uint64_t point_stride = 0;
  std::vector<RawField> point_fields = {};
  std::uint64_t aggregate_stride = 0;
  std::vector<RawField> aggregate_fields = {};
  std::optional<std::string> unit = {};
  std::optional<std::vector<std::array<float, 3>>> positions = {};  // x, y, z per point
  std::optional<std::vector<std::array<float, 3>>> point_rpy = {};  // roll, pitch, yaw per point
  std::optional<std::array<float, 3>> base_xyz = {};
  std::optional<std::array<float, 3>> base_rpy = {};

  friend bool operator==(const RawFormat&, const RawFormat&) = default;
};

}  // namespace zarn::cli::viz

// Front-end records: no schema id, outside the schema type list.
template <>
struct zarn::core::schemas::Schema<zarn::cli::viz::RawField> {
  using T = zarn::cli::viz::RawField;
  static constexpr TypeInfo info{.name = "RawField", .module = "raw_field"};
  static constexpr auto fields = FieldList{
      field("name", &T::name),     field("type", &T::type),
      field("offset", &T::offset), field("scale", &T::scale, {.has_default = true}),
      field("unit", &T::unit),
  };
};

template <>
struct zarn::core::schemas::Schema<zarn::cli::viz::RawFormat> {
  using T = zarn::cli::viz::RawFormat;
  static constexpr TypeInfo info{.name = "RawFormat", .module = "raw_format"};
  static constexpr auto fields = FieldList{
      field("v", &T::v),
      field("encoding", &T::encoding),
      field("point_count", &T::point_count),
      field("point_stride", &T::point_stride),
      field("point_fields", &T::point_fields),
      field("aggregate_stride", &T::aggregate_stride),
      field("aggregate_fields", &T::aggregate_fields),
      field("unit", &T::unit),
      field("positions", &T::positions),
      field("point_rpy", &T::point_rpy),
      field("base_xyz", &T::base_xyz),
      field("base_rpy", &T::base_rpy),
  };
};

ZARN_SCHEMA_EXTERN(zarn::cli::viz::RawField)
ZARN_SCHEMA_EXTERN(zarn::cli::viz::RawFormat)
