/*
 * Builds a decoder from a fingertip's JSON metadata and uses it to turn raw payload bytes into
 * forces and a temperature. build_fingertip_decoder runs first: it checks the format, resolves
 * field names to typed offsets, fixes the payload length and reads the sensor placement.
 * decode_fingertip_frame then accepts frames whose digest and length match that decoder, and reads
 * the fields through read_fingertip_field. A payload holds the point records back to back,
 * followed by one aggregate record. Problems come back as an Error at the first failed check, with
 * no partial result.
 */
#include "viz/tactile/fingertip_decoder.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "zarn/core/schemas/codec.hpp"

namespace zarn::cli::viz {
namespace {

// Compares against the room left instead of adding, since the sum itself would wrap: for a at the
// maximum and b = 1, the room is 0 and the answer is true.
bool add_overflows(std::uint64_t a, std::uint64_t b) { return b > std::numeric_limits<std::uint64_t>::max() - a; }

bool finite(const std::array<float, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Returns the error text, or nothing when the unit is accepted. A missing unit compares unequal to
// the three names and is refused too.
std::optional<std::string> temperature_unit_error(const std::optional<std::string>& unit) {
  if (unit == "degC" || unit == "C" || unit == "celsius") return std::nullopt;
  return "unsupported temperature unit " + unit.value_or("");
}

// Step 9: the placement of the sensing points.
std::expected<void, Error> read_placement(const RawFormat& f, FingertipDecoder& d) {
  std::string missing;
  // Gathers the missing names before failing, so one message lists them together, such as
  // "positions, base_rpy". The optionals are dereferenced below, which is valid only after this
  // check.
  for (auto [name, present] : {std::pair{"positions", f.positions.has_value()},
                               std::pair{"point_rpy", f.point_rpy.has_value()},
                               std::pair{"base_xyz", f.base_xyz.has_value()},
                               std::pair{"base_rpy", f.base_rpy.has_value()}}) {
    if (!present) missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  if (!missing.empty()) {
    return fail("fingertip placement is unavailable; update the hand firmware (missing " + missing + ")");
  }
  const auto& positions = *f.positions;
  const auto& rpy = *f.point_rpy;
  if (positions.size() != f.point_count) {
    return fail("fingertip positions has " + std::to_string(positions.size()) + " rows but point_count is " +
                std::to_string(f.point_count));
  }
  // positions already has point_count rows at this point, so comparing with it is the same as
  // comparing with point_count, as the message says.
  if (rpy.size() != positions.size()) {
    return fail("fingertip point_rpy has " + std::to_string(rpy.size()) + " rows but point_count is " +
                std::to_string(f.point_count));
  }
  if (!finite(*f.base_xyz)) return fail("fingertip base_xyz is non-finite");
  if (!finite(*f.base_rpy)) return fail("fingertip base_rpy is non-finite");
  const auto& [br, bp, by] = *f.base_rpy;
  // A rigid transform: rotation in the upper left block, base_xyz in the last column, and the
  // bottom row left from the identity.
  d.base = Transform::Identity();
  d.base.topLeftCorner<3, 3>() = rpy_to_quaternion(br, bp, by).toRotationMatrix();
  d.base.topRightCorner<3, 1>() = Eigen::Vector3f((*f.base_xyz)[0], (*f.base_xyz)[1], (*f.base_xyz)[2]);
  d.points.reserve(positions.size());
  // Index j pairs a position with its orientation and with record j of the payload, so the order
  // must be kept.
  for (std::size_t j = 0; j < positions.size(); ++j) {
    if (!finite(positions[j])) return fail("fingertip positions[" + std::to_string(j) + "] is non-finite");
    if (!finite(rpy[j])) return fail("fingertip point_rpy[" + std::to_string(j) + "] is non-finite");
    d.points.push_back({Eigen::Vector3f(positions[j][0], positions[j][1], positions[j][2]),
                        rpy_to_quaternion(rpy[j][0], rpy[j][1], rpy[j][2])});
  }
  return {};
}

}  // namespace

// Exact, case-sensitive match; an unknown name gives nullopt, which build_field_table turns into
// an error.
std::optional<ScalarType> parse_scalar_type(std::string_view text) {
  static constexpr std::pair<std::string_view, ScalarType> types[] = {
      {"i8", ScalarType::I8},   {"u8", ScalarType::U8},   {"i16", ScalarType::I16}, {"u16", ScalarType::U16},
      {"i32", ScalarType::I32}, {"u32", ScalarType::U32}, {"f32", ScalarType::F32}};
  for (const auto& [name, type] : types) {
    if (name == text) return type;
  }
  return std::nullopt;
}

std::size_t scalar_size(ScalarType type) {
  switch (type) {
    case ScalarType::I8:
    case ScalarType::U8: return 1;
    case ScalarType::I16:
    case ScalarType::U16: return 2;
    case ScalarType::I32:
    case ScalarType::U32:
    case ScalarType::F32: return 4;
  }
  // Reached only by a value outside the enumerators, for which the switch has no case.
  return 4;
}

std::expected<FieldTable, Error> build_field_table(const std::vector<RawField>& fields, std::uint64_t record_size,
                                                   const std::optional<std::string>& default_unit) {
  FieldTable table;
  for (const RawField& f : fields) {
    const auto type = parse_scalar_type(f.type);
    if (!type) return fail("unsupported fingertip scalar type " + f.type);
    if (!std::isfinite(f.scale)) return fail("field " + f.name + " has non-finite scale");
    // The overflow test comes first so that the sum after it can't wrap and slip under the limit.
    // With a record of 12 bytes, an f32 at offset 8 ends at 12 and fits; at offset 9 it would end
    // at 13 and is refused.
    if (add_overflows(f.offset, scalar_size(*type)) || f.offset + scalar_size(*type) > record_size) {
      return fail("field " + f.name + " exceeds record stride " + std::to_string(record_size));
    }
    // A field's own unit wins; the format-wide unit fills in when it has none, and both may be
    // absent.
    FieldDescriptor d{.type = *type, .offset = f.offset, .scale = f.scale, .unit = f.unit ? f.unit : default_unit};
    // emplace leaves an existing entry alone and reports false, so a repeated name fails instead
    // of being dropped silently.
    if (!table.emplace(f.name, std::move(d)).second) return fail("duplicate fingertip field " + f.name);
  }
  return table;
}

// Looks the three axes up by name, so their order in the metadata doesn't matter and further
// fields are ignored. The descriptors are copied, which lets the caller drop the table; group
// serves the error text alone.
std::expected<ForceFields, Error> select_force_fields(const FieldTable& table, std::string_view group) {
  const auto fx = table.find("fx");
  const auto fy = table.find("fy");
  const auto fz = table.find("fz");
  if (fx == table.end() || fy == table.end() || fz == table.end()) {
    return fail("invalid " + std::string(group) + " force field count");
  }
  return ForceFields{fx->second, fy->second, fz->second};
}

std::expected<FingertipDecoder, Error> build_fingertip_decoder(const core::schemas::FingertipSensorInfo& info,
                                                               std::size_t finger) {
  const std::string name(finger < kFingertipNames.size() ? kFingertipNames[finger] : "unknown");
  // Ties the metadata to the requested finger, so that another finger's layout isn't used for it.
  // An index past the known names expects "unknown_tip_sensor_frame".
  if (info.header.frame_id != name + "_tip_sensor_frame") {
    return fail(name + " fingertip metadata uses unexpected frame_id " + info.header.frame_id);
  }
  auto format = core::schemas::from_json_text<RawFormat>(info.format);
  if (!format) return std::unexpected(Error(format.error().to_string()).context("invalid fingertip format JSON"));
  const RawFormat& f = *format;
  if (f.v != 1) return fail("unsupported fingertip format version " + std::to_string(f.v));
  if (f.encoding != "point_array") return fail("unsupported fingertip encoding " + f.encoding);
  // Besides being meaningless, a zero count would make the overflow test further down divide by
  // zero.
  if (f.point_count == 0) return fail("fingertip point_count must be positive");
  if (f.point_stride == 0) return fail("fingertip point_stride must be positive");
  if (f.aggregate_stride == 0) return fail("fingertip aggregate_stride must be positive");

  auto points = build_field_table(f.point_fields, f.point_stride, f.unit);
  if (!points) return std::unexpected(std::move(points).error());
  auto aggregate = build_field_table(f.aggregate_fields, f.aggregate_stride, f.unit);
  if (!aggregate) return std::unexpected(std::move(aggregate).error());
  FingertipDecoder d;
  auto point_force = select_force_fields(*points, "point");
  if (!point_force) return std::unexpected(std::move(point_force).error());
  auto aggregate_force = select_force_fields(*aggregate, "aggregate");
  if (!aggregate_force) return std::unexpected(std::move(aggregate_force).error());
  d.point_force = *point_force;
  d.aggregate_force = *aggregate_force;

  const auto& unit = d.point_force.fx.unit;
  // The three axes must share a unit because the decoder stores a single point_unit for the whole
  // vector.
  if (d.point_force.fy.unit != unit || d.point_force.fz.unit != unit) return fail("point force fields declare mixed units");
  if (unit == "normalized") {
    d.point_unit = ForceUnit::Normalized;
  } else if (unit == "N") {
    d.point_unit = ForceUnit::Newton;
  } else {
    // Also taken when neither the field nor the format names a unit; the message then ends without
    // one.
    return fail("unsupported point force unit " + unit.value_or(""));
  }
  // The resultant must be in newtons even where the point forces are normalized.
  for (const FieldDescriptor* a : {&d.aggregate_force.fx, &d.aggregate_force.fy, &d.aggregate_force.fz}) {
    if (a->unit != "N") return fail("aggregate force fields must use N");
  }
  // Temperature is optional, but once declared its unit must be valid. Without a unit of its own
  // it inherits the format's, so a default of "N" makes the metadata fail here.
  if (const auto t = aggregate->find("temperature"); t != aggregate->end()) {
    if (auto bad = temperature_unit_error(t->second.unit)) return fail(*bad);
    d.temperature = t->second;
  }

  // Dividing the maximum by the count tests the product without computing it, so the
  // multiplication below can't wrap.
  if (f.point_stride > std::numeric_limits<std::uint64_t>::max() / f.point_count) {
    return fail("fingertip point byte length overflow");
  }
  const std::uint64_t point_bytes = f.point_count * f.point_stride;
  if (add_overflows(point_bytes, f.aggregate_stride)) return fail("fingertip payload byte length overflow");
  d.point_count = f.point_count;
  d.point_stride = f.point_stride;
  d.aggregate_stride = f.aggregate_stride;
  // The exact size a frame must have: 3 points of 12 bytes and an aggregate of 16 make 52.
  d.payload_length = point_bytes + f.aggregate_stride;

  if (auto ok = read_placement(f, d); !ok) return std::unexpected(std::move(ok).error());
  d.digest = info.digest;
  return d;
}

std::expected<float, Error> read_fingertip_field(const FieldDescriptor& field, std::span<const std::uint8_t> payload,
                                                 std::uint64_t base) {
  // Offset and end are checked for wrapping before the comparison with the payload size, so the
  // byte loop below stays inside the span.
  if (add_overflows(base, field.offset)) return fail("fingertip field offset overflow");
  const std::uint64_t at = base + field.offset;
  const std::size_t size = scalar_size(field.type);
  if (add_overflows(at, size)) return fail("fingertip field end overflow");
  if (at + size > payload.size()) return fail("fingertip field lies outside payload");
  std::uint32_t raw = 0;
  // Assembles the value least significant byte first, whatever the host's byte order: the bytes
  // 0x34, 0x12 become 0x1234.
  for (std::size_t i = 0; i < size; ++i) raw |= std::uint32_t(payload[at + i]) << (8 * i);
  float value = 0;
  switch (field.type) {
    // Narrowing to the declared type restores the sign: raw 0xFF is 255 as u8 but -1 as i8. 32-bit
    // integers beyond 2^24 may be rounded by the conversion to float.
    case ScalarType::I8: value = float(std::int8_t(raw)); break;
    case ScalarType::U8: value = float(std::uint8_t(raw)); break;
    case ScalarType::I16: value = float(std::int16_t(raw)); break;
    case ScalarType::U16: value = float(std::uint16_t(raw)); break;
    case ScalarType::I32: value = float(std::int32_t(raw)); break;
    case ScalarType::U32: value = float(raw); break;
    case ScalarType::F32: value = std::bit_cast<float>(raw); break;
  }
  value *= field.scale;
  // Tested after scaling, so it catches both a NaN or infinity sent as f32 and a finite value that
  // the scale pushes past the float range.
  if (!std::isfinite(value)) return fail("fingertip field decoded to a non-finite value");
  return value;
}

std::expected<FingertipReading, Error> decode_fingertip_frame(const FingertipDecoder& decoder,
                                                              const core::schemas::FingertipSensorData& frame) {
  // Offsets and scales belong to one version of the metadata; under another digest the same bytes
  // could decode to plausible but wrong forces, so this precedes the reading.
  if (frame.info_digest != decoder.digest) {
    return fail("fingertip metadata digest changed: frame=" + digest_text(frame.info_digest) +
                ", decoder=" + digest_text(decoder.digest));
  }
  const std::span<const std::uint8_t> payload(frame.data);
  if (payload.size() != decoder.payload_length) {
    return fail("fingertip payload length " + std::to_string(payload.size()) + " does not match metadata length " +
                std::to_string(decoder.payload_length));
  }
  FingertipReading out;
  // Reads fx, fy, fz from the record starting at base and gives up at the first field that fails.
  const auto read3 = [&](const ForceFields& f, std::uint64_t base) -> std::expected<std::array<float, 3>, Error> {
    std::array<float, 3> v{};
    const FieldDescriptor* fields[3] = {&f.fx, &f.fy, &f.fz};
    for (int k = 0; k < 3; ++k) {
      auto value = read_fingertip_field(*fields[k], payload, base);
      if (!value) return std::unexpected(std::move(value).error());
      v[k] = *value;
    }
    return v;
  };
  out.point_forces.reserve(decoder.point_count);
  for (std::uint64_t i = 0; i < decoder.point_count; ++i) {
    // Record i starts at i * point_stride, so with 12 bytes point 2 starts at 24. The product
    // can't wrap, because the builder checked the larger count * stride.
    auto force = read3(decoder.point_force, i * decoder.point_stride);
    if (!force) return std::unexpected(std::move(force).error());
    out.point_forces.push_back(*force);
  }
  const std::uint64_t aggregate_base = decoder.point_count * decoder.point_stride;
  auto aggregate = read3(decoder.aggregate_force, aggregate_base);
  if (!aggregate) return std::unexpected(std::move(aggregate).error());
  out.aggregate_force = *aggregate;
  if (decoder.temperature) {
    // Temperature sits in the aggregate record, hence the same base as the resultant. Without a
    // temperature field the reading's value stays as it was default-constructed.
    auto t = read_fingertip_field(*decoder.temperature, payload, aggregate_base);
    if (!t) return std::unexpected(std::move(t).error());
    out.temperature = *t;
  }
  out.point_unit = decoder.point_unit;
  out.digest = frame.info_digest;
  out.timestamp_us = frame.header.timestamp_us;
  out.seq = frame.header.seq;
  return out;
}

std::string digest_text(std::uint32_t digest) {
  char text[16];
  // Zero-padded to eight digits, so 255 prints as 0x000000FF; with the terminator that takes 11 of
  // the 16 bytes.
  std::snprintf(text, sizeof text, "0x%08X", digest);
  return text;
}

}  // namespace zarn::cli::viz
