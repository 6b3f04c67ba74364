#pragma once
// A fingertip sensor's payload layout, as its metadata's format text states it, checked once into a decoder;
// then every data payload decoded into one force per sensing point, the aggregate force and the temperature.
// The format text and the payloads are outside input: every read is bounds-checked and no payload is copied.
//
//   auto decoder = build_fingertip_decoder(info, 1);        // the index finger's metadata
//   auto reading = decode_fingertip_frame(*decoder, frame);  // each "fingertip/index/data" frame

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Geometry>  // the taxels' orientations

#include "error/error.hpp"
#include "viz/model/transform.hpp"
#include "viz/tactile/raw_format.hpp"
#include "zarn/core/schemas/fingertip.hpp"

namespace zarn::cli::viz {

inline constexpr std::array<std::string_view, 5> kFingertipNames = {"thumb", "index", "middle", "ring", "pinky"};

enum class ScalarType : std::uint8_t { I8, U8, I16, U16, I32, U32, F32 };  // little-endian in the payload
std::optional<ScalarType> parse_scalar_type(std::string_view text);
std::size_t scalar_size(ScalarType type);

struct FieldDescriptor {
  ScalarType type = ScalarType::F32;
  std::uint64_t offset = 0;  // within its record
  float scale = 1.0f;
  std::optional<std::string> unit = {};
};

using FieldTable = std::map<std::string, FieldDescriptor, std::less<>>;
// Checks every field against the record size; a field without a unit takes `default_unit`.
std::expected<FieldTable, Error> build_field_table(const std::vector<RawField>& fields, std::uint64_t record_size,
                                                   const std::optional<std::string>& default_unit);

struct ForceFields {
  FieldDescriptor fx, fy, fz;
};
// "fx", "fy" and "fz" of a table; `group` ("point" or "aggregate") names it in the message.
std::expected<ForceFields, Error> select_force_fields(const FieldTable& table, std::string_view group);

enum class ForceUnit : std::uint8_t { Normalized = 0, Newton = 1 };

struct SensingPoint {
  Eigen::Vector3f position;
  Eigen::Quaternionf orientation;
};

struct FingertipDecoder {
  ForceFields point_force;
  ForceFields aggregate_force;
  std::optional<FieldDescriptor> temperature;
  ForceUnit point_unit = ForceUnit::Newton;
  std::uint64_t point_count = 0;
  std::uint64_t point_stride = 0;
  std::uint64_t aggregate_stride = 0;
  std::uint64_t payload_length = 0;  // point_count x point_stride + aggregate_stride
  std::uint32_t digest = 0;          // of the metadata it was built from
  Transform base;                    // the sensor base in the fingertip frame
  std::vector<SensingPoint> points;  // in point order
};

std::expected<FingertipDecoder, Error> build_fingertip_decoder(const core::schemas::FingertipSensorInfo& info,
                                                               std::size_t finger);

struct FingertipReading {
  std::vector<std::array<float, 3>> point_forces;  // fx, fy, fz per point, in point order
  std::array<float, 3> aggregate_force{};
  std::optional<float> temperature;
  ForceUnit point_unit = ForceUnit::Newton;
  std::uint32_t digest = 0;  // the frame's
  std::uint64_t timestamp_us = 0;
  std::uint32_t seq = 0;
};

std::expected<FingertipReading, Error> decode_fingertip_frame(const FingertipDecoder& decoder,
                                                              const core::schemas::FingertipSensorData& frame);

// The field's value in the record that starts at `base`, scaled.
std::expected<float, Error> read_fingertip_field(const FieldDescriptor& field, std::span<const std::uint8_t> payload,
                                                 std::uint64_t base);

// "0x" and eight upper-case hexadecimal digits.
std::string digest_text(std::uint32_t digest);

}  // namespace zarn::cli::viz
